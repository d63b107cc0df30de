#pragma once

// Fakes for the store's seams: the engines and keychain, file panels, the
// clipboard, the file writer and screenshot recognition, each scripted by the
// test that holds it.

#include "base/CoachError.h"
#include "records/Records.h"
#include "store/AppStore.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QObject>
#include <QUrl>

#include <cerrno>
#include <deque>
#include <exception>
#include <memory>
#include <optional>

// One engine call (or any other held step) that the test settles by hand.
class ScriptedCall : public QObject {
    Q_OBJECT
public:
    Conversation conversation;
    ModelConfiguration configuration;
    QString key;
    PartialHandler onPartial;
    std::optional<AnalysisResponse> response;
    std::exception_ptr failure;
    bool cancelled = false;
    bool settled = false;

    void partial(const QString& text) { onPartial(text); }
    void finish(AnalysisResponse r) {
        response = std::move(r);
        settle();
    }
    template <typename E>
    void fail(E e) {
        failure = std::make_exception_ptr(std::move(e));
        settle();
    }
    void settle() {
        if (settled) return;
        settled = true;
        Q_EMIT done();
    }
Q_SIGNALS:
    void done();
};

// One model-list request the test answers by hand.
struct HeldModels {
    ModelConfiguration configuration;
    QString key;
    std::shared_ptr<ScriptedCall> gate = std::make_shared<ScriptedCall>();
    QList<AvailableModel> result;
    std::optional<QString> failure;
    void answer(QList<AvailableModel> r) {
        result = std::move(r);
        gate->settle();
    }
    void fail(const QString& text) {
        failure = text;
        gate->settle();
    }
};

// Both engines, the keychain and the Codex account, scripted.
class ScriptedEngine final : public CodexModelService, public HttpModelService {
public:
    // keychain
    QHash<QString, QString> keys;
    std::optional<QString> endpointError;
    std::optional<QString> readKeyError;
    std::optional<QString> saveKeyError;
    std::optional<QString> deleteKeyError;
    int hasKeyCalls = 0;
    // When set, each awaited key probe waits until the test settles it, and
    // then answers as hasKey does at that moment.
    bool holdKeyProbes = false;
    std::deque<std::shared_ptr<ScriptedCall>> heldKeyProbes;
    // HTTP model lists: empty at once, or with holdModels kept in
    // modelRequests until the test answers them.
    bool holdModels = false;
    std::deque<std::shared_ptr<HeldModels>> modelRequests;
    // Codex account
    bool loggedIn = false;
    bool loggingIn = false;
    QString statusText = QStringLiteral("尚未登录");
    std::optional<QString> accountError;
    QList<AvailableModel> accountModels;
    QUrl login;
    bool runtime = true;
    bool holdRefresh = false;
    std::deque<std::shared_ptr<ScriptedCall>> heldRefreshes;
    int refreshes = 0, logins = 0, cancels = 0, logouts = 0;
    // analysis
    std::vector<std::shared_ptr<ScriptedCall>> calls;
    // When set, every call answers at once with these partials and this reply.
    std::optional<QList<QString>> autoPartials;
    std::optional<AnalysisResponse> autoResponse;

    void checkEndpoint(const ModelConfiguration&) const override;
    bool hasKey(const QString& baseURL) override;
    QCoro::Task<bool> hasKeyInBackground(QString baseURL) override;
    QString readKey(const QString& baseURL) override;
    void saveKey(const QString& key, const QString& baseURL) override;
    void deleteKey(const QString& baseURL) override;
    QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString key) override;

    bool isLoggedIn() const override { return loggedIn; }
    bool isLoggingIn() const override { return loggingIn; }
    QString status() const override { return statusText; }
    std::optional<QString> lastError() const override { return accountError; }
    QList<AvailableModel> availableModels() const override { return accountModels; }
    QUrl loginURL() const override { return login; }
    bool runtimeAvailable() const override { return runtime; }
    QCoro::Task<void> refreshAccount() override;
    QCoro::Task<void> startLogin() override;
    QCoro::Task<void> cancelLogin() override;
    QCoro::Task<void> logout() override;
    QCoro::Task<QList<AvailableModel>> models() override;

    QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration, QString key,
                                          const KnowledgeLibrary*, PartialHandler onPartial,
                                          std::shared_ptr<Cancellation> cancellation) override;
    QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration, const KnowledgeLibrary*,
                                          PartialHandler onPartial, std::shared_ptr<Cancellation> cancellation) override;

    void publishModels(QList<AvailableModel> list) {
        accountModels = std::move(list);
        Q_EMIT availableModelsChanged();
    }
    void publish() { Q_EMIT stateChanged(); }

    std::shared_ptr<ScriptedCall> last() const { return calls.empty() ? nullptr : calls.back(); }

private:
    QCoro::Task<AnalysisResponse> run(Conversation conversation, ModelConfiguration configuration, QString key,
                                      PartialHandler onPartial, std::shared_ptr<Cancellation> cancellation);
};

// Answers the open and save panels from queues, keeping every request.
class ScriptedPanels final : public FilePanels {
public:
    std::deque<QList<QString>> openAnswers;
    std::deque<std::optional<QString>> saveAnswers;
    QList<OpenPanelRequest> openRequests;
    QList<SavePanelRequest> saveRequests;

    QList<QString> chooseToOpen(const OpenPanelRequest& request) override;
    std::optional<QString> chooseToSave(const SavePanelRequest& request) override;
};

class RecordingClipboard final : public Clipboard {
public:
    QList<QString> texts;
    void setText(const QString& text) override { texts.append(text); }
};

// The real writer, which a test can make fail, keeping every content written
// (a file's earlier contents, replaced by later writes, included).
class SwitchableWriter final : public storage::FileWriter {
public:
    struct Write {
        QString path;
        QByteArray bytes;
    };
    bool failing = false;
    // When set, only writes to a path with this file name fail.
    std::optional<QString> failingName;
    int failCode = ENOSPC;
    int writes = 0;
    QList<QString> paths;
    QList<Write> written;

    void writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) override;
    void writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode) override;
    std::shared_ptr<const storage::KeptFile> writeRangesAtomically(const QString& path, const QList<storage::WritePart>& parts,
                                                                   mode_t mode) override;

private:
    void admit(const QString& path, const QByteArray& whole);
    storage::PosixFileWriter real;
};

// Recognition answers with `text` or fails with `error`; with `hold` it waits
// until the test settles `gate`.
class ScriptedScreenshots final : public ScreenshotReader {
public:
    QString text = QStringLiteral("【截图来源：a.png】\n第一行聊天内容比较长一些");
    std::optional<QString> error;
    bool hold = false;
    std::shared_ptr<ScriptedCall> gate;
    QList<QList<QString>> requests;

    QCoro::Task<QString> recognize(QList<QString> paths) override;
};

// Catches every address handed to QDesktopServices::openUrl.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
    OpenedUrls();
    ~OpenedUrls() override;
public Q_SLOTS:  // NOLINT(readability-redundant-access-specifiers): moc needs the mark; the handler calls it by name
    void open(const QUrl& url) { urls.append(url); }
};
