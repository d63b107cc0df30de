/*
 * Puts fakes in place of the store's model engines, file dialogs, clipboard and screenshot reader,
 * and a switch in front of its real file writer. The fixture shares each one with the store, so a
 * test sets answers before an action and reads the recorded requests after it. Held calls are
 * coroutines waiting for a ScriptedCall's signal; a test settles that object, then runs the event
 * loop with waitUntil or spin so that posted work arrives. Saved files are real and stay under the
 * temporary home.
 */
#pragma once

// Fakes for the store's seams and a fixture that gives every test its own
// home, settings and storage folder.

#include "records/CoachError.h"
#include "records/Records.h"
#include "records/TextRules.h"
#include "store/AppStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <deque>

using namespace Qt::Literals::StringLiterals;

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Runs the event loop until the condition holds or two seconds pass.
inline bool waitUntil(const std::function<bool()>& condition, int ms = 2000) {
    QDeadlineTimer deadline(ms);
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running any events, and one met in the last pass still counts.
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the loop for the full time with no early exit, which suits checks that something does not
// happen.
inline void spin(int ms = 20) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One engine call that the test settles by hand.
class ScriptedCall : public QObject {
    Q_OBJECT
public:
    // This and the next three are what the engine was called with, filled in by run().
    Conversation conversation;
    ModelConfiguration configuration;
    QString key;
    PartialHandler onPartial;
    std::optional<AnalysisResponse> response;
    std::exception_ptr failure;
    // Cancelling also settles the call, and run() looks at this flag before the failure and the
    // response.
    bool cancelled = false;
    bool settled = false;

    void partial(const QString& text) { onPartial(text); }
    // The response is stored before the signal, because the coroutine it wakes reads it. After a
    // cancellation the signal is not sent again and the response is ignored.
    void finish(AnalysisResponse r) {
        response = std::move(r);
        settle();
    }
    template <typename E>
    void fail(E e) {
        // Keeps the concrete exception type, so the store's handlers see E when run() rethrows it.
        failure = std::make_exception_ptr(std::move(e));
        settle();
    }
    // Emits at most once; the flag is set first, so a slot that settles again returns at once.
    // Called directly it leaves no result, which suits a held refresh or screenshot, but an
    // analysis needs finish() or fail().
    void settle() {
        if (settled) return;
        settled = true;
        Q_EMIT done();
    }
Q_SIGNALS:
    void done();
};

// Both engines, the keychain and the Codex account, scripted.
class ScriptedEngine final : public HttpModelService, public CodexModelService {
public:
    // keychain
    QHash<QString, QString> keys;
    // Each of these three, when set, becomes the text of the CoachError thrown by its call; a
    // refused saveKey stores nothing.
    std::optional<QString> endpointError;
    std::optional<QString> readKeyError;
    std::optional<QString> saveKeyError;
    int hasKeyCalls = 0;
    // Codex account
    bool loggedIn = false;
    bool runtime = true;
    // While true, each refresh waits on its own entry in heldRefreshes, so a test can overlap
    // several and settle them in the order it wants.
    bool holdRefresh = false;
    std::deque<std::shared_ptr<ScriptedCall>> heldRefreshes;
    // analysis
    std::vector<std::shared_ptr<ScriptedCall>> calls;
    // When set, every call answers at once with these partials and this reply.
    std::optional<QList<QString>> autoPartials;
    // This is the switch for automatic answers: partials set without it are not sent, and without
    // partials only the reply arrives.
    std::optional<AnalysisResponse> autoResponse;

    void checkEndpoint(const ModelConfiguration&) const override {
        if (endpointError) throw CoachError(*endpointError);
    }
    bool hasKey(const QString& baseURL) override {
        ++hasKeyCalls;
        return keys.contains(baseURL);
    }
    QString readKey(const QString& baseURL) override {
        if (readKeyError) throw CoachError(*readKeyError);
        return keys.value(baseURL);
    }
    void saveKey(const QString& key, const QString& baseURL) override {
        if (saveKeyError) throw CoachError(*saveKeyError);
        keys.insert(baseURL, key);
    }
    QCoro::Task<QList<AvailableModel>> models(ModelConfiguration, QString) override { co_return QList<AvailableModel>{}; }

    bool isLoggedIn() const override { return loggedIn; }
    bool runtimeAvailable() const override { return runtime; }
    QCoro::Task<void> refreshAccount() override {
        // Read once at the start, so clearing the flag does not release a refresh already held.
        // The refresh leaves loggedIn alone; the test sets it.
        if (!holdRefresh) co_return;
        auto gate = std::make_shared<ScriptedCall>();
        // The coroutine keeps its own reference, so a test may take the entry out of the queue
        // before settling it.
        heldRefreshes.push_back(gate);
        co_await qCoro(gate.get(), &ScriptedCall::done);
    }
    QCoro::Task<QList<AvailableModel>> models() override { co_return QList<AvailableModel>{}; }

    QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration, QString key,
                                          const KnowledgeLibrary*, PartialHandler onPartial,
                                          std::shared_ptr<Cancellation> cancellation) override {
        return run(std::move(conversation), std::move(configuration), std::move(key), std::move(onPartial),
                   std::move(cancellation));
    }
    // This form has no key parameter, so the recorded call has a null one.
    QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration, const KnowledgeLibrary*,
                                          PartialHandler onPartial, std::shared_ptr<Cancellation> cancellation) override {
        return run(std::move(conversation), std::move(configuration), QString(), std::move(onPartial), std::move(cancellation));
    }

    // Null until the first analysis starts.
    std::shared_ptr<ScriptedCall> last() const { return calls.empty() ? nullptr : calls.back(); }

private:
    // Arguments are taken by value because the coroutine outlives the caller's expression. A QCoro
    // task starts at once, so the call is recorded before the caller gets the task back.
    QCoro::Task<AnalysisResponse> run(Conversation conversation, ModelConfiguration configuration, QString key,
                                      PartialHandler onPartial, std::shared_ptr<Cancellation> cancellation) {
        auto call = std::make_shared<ScriptedCall>();
        call->conversation = std::move(conversation);
        call->configuration = std::move(configuration);
        call->key = std::move(key);
        call->onPartial = std::move(onPartial);
        calls.push_back(call);
        // The lambda holds a raw pointer: a shared one would make the call own itself through its
        // connection. With the call as context object, the connection ends when the call is
        // destroyed.
        if (cancellation)
            QObject::connect(cancellation.get(), &Cancellation::cancelled, call.get(), [c = call.get()] {
                c->cancelled = true;
                c->settle();
            });
        if (autoResponse) {
            // A zero timer answers from the event loop, after the caller has its task and not
            // inside analyze. The reply is read when the timer fires, so autoResponse must still
            // be set then.
            QTimer::singleShot(0, call.get(), [this, c = call.get()] {
                for (const QString& p : autoPartials.value_or(QList<QString>())) c->partial(p);
                c->finish(*autoResponse);
            });
        }
        // A call already settled has sent its signal and would not send it again, so waiting here
        // would never end.
        if (!call->settled) co_await qCoro(call.get(), &ScriptedCall::done);
        // Cancellation comes first: a reply that was also given is dropped.
        if (call->cancelled) throw CancellationError();
        if (call->failure) std::rethrow_exception(call->failure);
        co_return *call->response;
    }
};

// Answers are used up from the front, one per request. An empty queue acts as a dismissed dialog,
// and the request is recorded either way.
class ScriptedPanels final : public FilePanels {
public:
    std::deque<QList<QString>> openAnswers;
    std::deque<std::optional<QString>> saveAnswers;
    QList<OpenPanelRequest> openRequests;
    QList<SavePanelRequest> saveRequests;

    QList<QString> chooseToOpen(const OpenPanelRequest& request) override {
        openRequests.append(request);
        if (openAnswers.empty()) return {};
        // Copied before the pop, which destroys the element that front() refers to.
        QList<QString> a = openAnswers.front();
        openAnswers.pop_front();
        return a;
    }
    std::optional<QString> chooseToSave(const SavePanelRequest& request) override {
        saveRequests.append(request);
        if (saveAnswers.empty()) return std::nullopt;
        auto a = saveAnswers.front();
        saveAnswers.pop_front();
        return a;
    }
};

class RecordingClipboard final : public Clipboard {
public:
    QList<QString> texts;
    void setText(const QString& text) override { texts.append(text); }
};

// The real writer, which a test can make fail.
class SwitchableWriter final : public storage::FileWriter {
public:
    // Without a failingName this refuses each write. With the name "conversations.json", say,
    // writes to other files still go through.
    bool failing = false;
    // When set, only writes to a path with this file name fail.
    std::optional<QString> failingName;
    int failCode = ENOSPC;
    // Counts the writes passed on to the real writer, including one that then throws there;
    // refused ones appear neither here nor in paths.
    int writes = 0;
    QList<QString> paths;
    void writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) override {
        // Thrown before the real writer is reached, so the target and its folder stay untouched.
        if (failing && (!failingName || QFileInfo(path).fileName() == *failingName)) throw FileError(failCode, path);
        ++writes;
        paths.append(path);
        real.writeAtomically(path, bytes, mode);
    }
    void writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode) override {
        if (failing && (!failingName || QFileInfo(path).fileName() == *failingName)) throw FileError(failCode, path);
        ++writes;
        paths.append(path);
        real.writePartsAtomically(path, parts, mode);
    }

private:
    storage::PosixFileWriter real;
};

class ScriptedScreenshots final : public ScreenshotReader {
public:
    QString text = u"【截图来源：a.png】\n第一行聊天内容比较长一些"_s;
    std::optional<QString> error;
    // Holds a request until the test settles gate, which refers to the latest held request only.
    bool hold = false;
    std::shared_ptr<ScriptedCall> gate;
    QList<QList<QString>> requests;

    QCoro::Task<QString> recognize(QList<QString> paths) override {
        requests.append(paths);
        if (hold) {
            gate = std::make_shared<ScriptedCall>();
            // Keeps the awaited object alive if a second held request replaces the member.
            auto g = gate;
            co_await qCoro(g.get(), &ScriptedCall::done);
        }
        // Checked after the wait, so a test can choose the error or the text while the request is
        // held.
        if (error) throw CoachError(*error);
        QString result = text;  // a copy: co_return would move from the member
        co_return result;
    }
};

class StoreTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    QString folder;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    std::shared_ptr<SwitchableWriter> writer = std::make_shared<SwitchableWriter>();
    std::shared_ptr<ScriptedScreenshots> screenshots = std::make_shared<ScriptedScreenshots>();
    QByteArray savedHome, savedTmp;

    void SetUp() override {
        // An invalid temporary folder has an empty path, and everything built from it would land
        // outside the test's home.
        ASSERT_TRUE(home.isValid());
        savedHome = qgetenv("HOME");
        savedTmp = qgetenv("TMPDIR");
        qputenv("HOME", QFile::encodeName(home.path()));
        QDir(home.path()).mkpath(u"tmp"_s);
        qputenv("TMPDIR", QFile::encodeName(home.path() + u"/tmp"));
        // Only named here, not created, so a store starts as on a first run unless writeHistory
        // ran before it.
        folder = home.path() + u"/data/Tandril";
    }
    void TearDown() override {
        qputenv("HOME", savedHome);
        // qgetenv gives an empty array for an unset variable too, so empty is restored as unset.
        if (savedTmp.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTmp);
    }

    // A small resource folder: the status record and no articles, so each
    // store starts quickly (the scripted engine never reads the library).
    QString resources() const {
        const QString dir = home.path() + u"/Resources";
        // Copied once per test home; later stores in the same test reuse it.
        if (!QFile::exists(dir + u"/local-training-status.json")) {
            const QByteArray env = qgetenv("TANDRIL_TEST_RESOURCES");
            const QString shipped = env.isEmpty() ? QStringLiteral(TANDRIL_SOURCE_DIR "/resources") : QFile::decodeName(env);
            QDir().mkpath(dir);
            QFile::copy(shipped + u"/local-training-status.json", dir + u"/local-training-status.json");
        }
        return dir;
    }

    AppStoreServices services() {
        AppStoreServices s;
        // One object serves both engines, so HTTP and Codex analyses land in the same calls list.
        s.http = engine;
        s.codex = engine;
        s.screenshots = screenshots;
        s.panels = panels;
        s.clipboard = clipboard;
        s.writer = writer;
        return s;
    }

    // Each call opens the same file, so a second store in a test finds the settings left by the
    // first, and the user's own are not touched.
    std::shared_ptr<QSettings> settings() {
        return std::make_shared<QSettings>(home.path() + u"/settings.conf", QSettings::IniFormat);
    }

    // A store over the temporary home with the scripted services.
    AppStoreSetup storeSetup(const QStringList& arguments = {}) {
        // Returned before any store exists, so a test can swap a service or add a history first.
        AppStoreSetup setup;
        setup.resources = resources();
        setup.storageFolder = folder;
        setup.defaults = settings();
        setup.arguments = arguments;
        setup.services = services();
        return setup;
    }

    // Calling it again in one test starts another store over the same folder and settings, as a
    // restart does.
    std::unique_ptr<AppStore> makeStore(const QStringList& arguments = {}) {
        return std::make_unique<AppStore>(storeSetup(arguments));
    }

    QString historyPath() const { return folder + u"/conversations.json"; }
    ConversationSnapshot history() const { return ConversationSnapshot::load(historyPath()); }
    // A missing file and an empty one both give an empty array.
    QByteArray historyBytes() const {
        QFile f(historyPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Bypasses the switchable writer, so it works while writes are failing and is not counted.
    void writeHistory(const QByteArray& bytes) {
        QDir().mkpath(folder);
        QFile f(historyPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static int mode(const QString& path) {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
        // Drops the file type and keeps the permission bits: 0100600 becomes 0600. A path that
        // cannot be examined gives -1.
        return int(st.st_mode & 07777);
    }

    // A remote HTTP configuration with a key stored: the gate passes.
    void connectModel(AppStore& store) {
        const ModelConfiguration c{ModelProvider::DeepSeek, u"https://api.example.com/v1"_s, u"chat-model"_s};
        // The key goes in before the configuration is set, under the same base URL, so a check
        // made from then on finds it.
        engine->keys.insert(c.baseURL, u"sk-test"_s);
        store.setConfiguration(c);
    }

    static ChatMessage message(OpenEnum<MessageRole> role, const QString& text,
                               std::optional<OpenEnum<GenerationState>> state = std::nullopt) {
        ChatMessage m;
        m.role = role;
        m.text = text;
        m.generationState = std::move(state);
        return m;
    }
};
