#pragma once

// A store in a temporary home for the page and panel tests: scripted file
// panels, a write seam that counts and can fail, and an engine whose answer
// the test holds, so busy and preparing states can be produced on demand.

#include "records/CoachError.h"
#include "records/Records.h"
#include "records/TextRules.h"
#include "store/AppStore.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>

#include <QCoro/QCoroSignal>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <deque>
#include <memory>

using namespace Qt::Literals::StringLiterals;

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

inline bool waitUntil(const std::function<bool()>& condition, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

inline void spin(int ms = 30) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Releases a held engine call.
class Gate : public QObject {
    Q_OBJECT
public:
    void open() { Q_EMIT opened(); }
Q_SIGNALS:
    void opened();
};

// An HTTP engine whose answers wait until the test opens the gate.
class HeldEngine final : public HttpModelService {
public:
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    int calls = 0;

    void checkEndpoint(const ModelConfiguration&) const override {}
    bool hasKey(const QString&) override { return false; }
    QString readKey(const QString&) override { return QString(); }
    void saveKey(const QString&, const QString&) override {}
    QCoro::Task<QList<AvailableModel>> models(ModelConfiguration, QString) override { co_return QList<AvailableModel>{}; }
    QCoro::Task<AnalysisResponse> analyze(Conversation, ModelConfiguration, QString, const KnowledgeLibrary*, PartialHandler,
                                          std::shared_ptr<Cancellation> cancellation) override {
        ++calls;
        std::shared_ptr<Gate> g = gate;
        bool cancelled = false;
        QMetaObject::Connection c;
        if (cancellation)
            c = QObject::connect(cancellation.get(), &Cancellation::cancelled, g.get(), [&cancelled, g] {
                cancelled = true;
                g->open();
            });
        co_await qCoro(g.get(), &Gate::opened);
        QObject::disconnect(c);
        if (cancelled) throw CancellationError();
        co_return AnalysisResponse{u"好的。"_s, {}};
    }
};

// Screenshot recognition that waits until the test opens the gate.
class HeldScreenshots final : public ScreenshotReader {
public:
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    QCoro::Task<QString> recognize(QList<QString>) override {
        std::shared_ptr<Gate> g = gate;
        co_await qCoro(g.get(), &Gate::opened);
        co_return u"【截图来源：a.png】\n第一行"_s;
    }
};

class ScriptedPanels final : public FilePanels {
public:
    std::deque<QList<QString>> openAnswers;
    std::deque<std::optional<QString>> saveAnswers;
    int openRequests = 0;
    int saveRequests = 0;

    QList<QString> chooseToOpen(const OpenPanelRequest&) override {
        ++openRequests;
        if (openAnswers.empty()) return {};
        QList<QString> a = openAnswers.front();
        openAnswers.pop_front();
        return a;
    }
    std::optional<QString> chooseToSave(const SavePanelRequest&) override {
        ++saveRequests;
        if (saveAnswers.empty()) return std::nullopt;
        auto a = saveAnswers.front();
        saveAnswers.pop_front();
        return a;
    }
};

// The real atomic writer behind a switch; counts the writes that went through.
class CountingWriter final : public storage::FileWriter {
public:
    bool failing = false;
    int writes = 0;
    void writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) override {
        if (failing) throw FileError(ENOSPC, path);
        ++writes;
        real.writeAtomically(path, bytes, mode);
    }

private:
    storage::PosixFileWriter real;
};

// Catches every address handed to QDesktopServices::openUrl.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
    OpenedUrls() {
        for (const QString& scheme : {u"file"_s, u"http"_s, u"https"_s, u"mailto"_s})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~OpenedUrls() override {
        for (const QString& scheme : {u"file"_s, u"http"_s, u"https"_s, u"mailto"_s}) QDesktopServices::unsetUrlHandler(scheme);
    }
public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

class PagesTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    QString folder;
    std::shared_ptr<HeldEngine> engine = std::make_shared<HeldEngine>();
    std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
    std::shared_ptr<CountingWriter> writer = std::make_shared<CountingWriter>();
    std::shared_ptr<HeldScreenshots> screenshots = std::make_shared<HeldScreenshots>();
    QByteArray savedHome;

    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        savedHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        folder = home.path() + u"/data/Tandril";
    }
    void TearDown() override {
        qputenv("HOME", savedHome);
        // Rows and dialogs let go of with deleteLater.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static QString resources() {
        const QByteArray env = qgetenv("TANDRIL_TEST_RESOURCES");
        return env.isEmpty() ? QStringLiteral(TANDRIL_SOURCE_DIR "/resources") : QFile::decodeName(env);
    }

    std::unique_ptr<AppStore> makeStore(const QString& resourceFolder = resources()) {
        AppStoreSetup setup;
        setup.resources = resourceFolder;
        setup.storageFolder = folder;
        setup.defaults = std::make_shared<QSettings>(home.path() + u"/settings.conf", QSettings::IniFormat);
        AppStoreServices services;
        services.http = engine;
        services.panels = panels;
        services.writer = writer;
        services.screenshots = screenshots;
        setup.services = services;
        return std::make_unique<AppStore>(std::move(setup));
    }

    QString historyPath() const { return folder + u"/conversations.json"; }
    ConversationSnapshot history() const { return ConversationSnapshot::load(historyPath()); }
    static int mode(const QString& path) {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
        return int(st.st_mode & 07777);
    }

    // Starts an analysis against a loopback engine: preparing at once, then
    // busy until the gate opens.
    static void startAnalysis(AppStore& store) {
        store.setConfiguration(ModelConfiguration{json::named<ModelProvider>(u"local"_s), u"http://127.0.0.1:9/v1"_s, u"m"_s});
        store.setDraft(u"她最近回复变慢了，我该怎么接话？"_s);
        store.requestAnalysis();
    }
    void finishAnalysis(AppStore& store) {
        engine->gate->open();
        ASSERT_TRUE(waitUntil([&] { return !store.isBusy(); }));
    }
};

// The button with this text among the widget's children.
inline QPushButton* buttonNamed(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}
