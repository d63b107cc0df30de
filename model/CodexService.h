#pragma once

// The Codex engine's connection to the separately installed Codex runtime: a
// child process in "app-server" mode with private home folders, driven over
// newline-delimited JSON-RPC on its standard input and output. One observable
// object on the main thread holds the account state (sign-in, models) and runs
// one analysis turn at a time.
//
// The implementation is split by concern: CodexTransport.cpp (process, framing,
// requests, stop paths), CodexLogin.cpp (account, sign-in, models),
// CodexAnalysis.cpp (the analysis turn and its event routing) and
// CodexServiceVerify.cpp (the service's own self-check).

#include "base/Cancellation.h"
#include "base/Lifetime.h"
#include "model/AnalysisResponse.h"
#include "model/CodexTurnOutput.h"
#include "model/OneShot.h"
#include "records/Records.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

class KnowledgeLibrary;
class QProcess;
class QTimer;

// How a service finds its homes. With a runtime home, that one folder is both
// CODEX_HOME and HOME of the child. Without one, the user's own folders under
// the storage folder, or with throwAwayHomes (a demonstration or self-check
// run) a fresh folder under the temporary folder.
struct CodexServiceSetup {
    std::optional<QString> runtimeHome;
    bool throwAwayHomes = false;
};

// The stored result of an ended turn: its reply text, or the failure text.
struct CodexTurnResult {
    bool succeeded = false;
    QString text;  // the reply on success, the error message otherwise
};

class CodexService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(bool isLoggingIn READ isLoggingIn NOTIFY isLoggingInChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)
    Q_PROPERTY(QList<AvailableModel> availableModels READ availableModels NOTIFY availableModelsChanged)
    Q_PROPERTY(QUrl loginURL READ loginURL NOTIFY loginURLChanged)

public:
    using BrowserOpener = std::function<bool(const QUrl&)>;

    static constexpr std::chrono::milliseconds defaultRequestTimeout{25'000};
    static constexpr std::chrono::milliseconds defaultTurnTimeout{120'000};
    static constexpr std::chrono::milliseconds stopKillDelay{3'000};
    // After the kill, a group that still will not go is no longer waited for.
    static constexpr std::chrono::milliseconds stopGiveUpDelay{5'000};

    // Nothing is created on disk here.
    explicit CodexService(CodexServiceSetup setup, QObject* parent = nullptr);
    explicit CodexService(std::optional<QString> runtimeHome = std::nullopt, QObject* parent = nullptr);
    ~CodexService() override;

    // The instance of the application run, made on first use with the setup
    // given before (the launcher gives it from the command line).
    static CodexService& shared();
    static void setSharedSetup(CodexServiceSetup setup);

    // Where the child is: none (or only ones being stopped), being launched
    // and initialised, ready, or asked to end and not yet gone.
    enum class RuntimeState { Stopped, Starting, Running, Stopping };
    RuntimeState runtimeState() const { return m_state; }

    // --- published account state ---
    bool isLoggedIn() const { return m_isLoggedIn; }
    bool isLoggingIn() const { return m_isLoggingIn; }
    const QString& status() const { return m_status; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    QString lastErrorText() const { return m_lastError.value_or(QString()); }
    const QList<AvailableModel>& availableModels() const { return m_availableModels; }
    // Empty when no login waits.
    QUrl loginURL() const { return m_loginURL.value_or(QUrl()); }

    const QString& runtimeHome() const { return m_runtimeHome; }
    const QString& processHome() const { return m_processHome; }

    // --- runtime and transport ---
    // The first of: `codex` on PATH, ~/.local/bin, /usr/local/bin, the npm
    // global bin folder, that is an executable file. Searched anew each time.
    static std::optional<QString> executablePath();
    static bool runtimeAvailable() { return executablePath().has_value(); }
    // The child's arguments: sixteen "-c" overrides, then "app-server".
    static QStringList launchArguments();
    // Of this process's environment only HOME, TMPDIR, PATH, LANG and LC_ALL,
    // then HOME and CODEX_HOME set to the two folders.
    static QMap<QString, QString> isolatedEnvironment(const QString& codexHome, const QString& home);

    // Returns once the child runs and has been initialised; concurrent callers
    // share one start.
    QCoro::Task<void> startIfNeeded();
    // One request; returns the response's "result" object. Throws CoachError
    // (not started, stopped, timeout, error response) or CancellationError.
    QCoro::Task<QJsonObject> request(QString method, QJsonObject params, std::shared_ptr<Cancellation> cancellation = {});
    void sendNotification(const QString& method);
    // A chunk of the child's standard output.
    void read(const QByteArray& chunk);
    // One incoming message.
    void handle(const QJsonObject& message);
    // Stops everything; safe when nothing runs. Never fails. The runtime's
    // process group is asked to end and killed if it is still there after
    // stopKillDelay.
    void shutdown();
    // Returns once every runtime this service stopped has ended, its whole
    // process group included (reaped, so no zombie is left). Await it before
    // removing a folder the runtime works in.
    QCoro::Task<void> waitUntilStopped();
    bool isStarted() const { return m_state == RuntimeState::Running; }

    // Tests shorten these.
    void setRequestTimeout(std::chrono::milliseconds t) { m_requestTimeout = t; }
    void setTurnTimeout(std::chrono::milliseconds t) { m_turnTimeout = t; }

    // --- account (never throw; failures go to status and lastError) ---
    QCoro::Task<void> refreshAccount();
    // Does not open the page; call openLoginPage() when it returns.
    QCoro::Task<void> startLogin();
    QCoro::Task<void> cancelLogin();
    QCoro::Task<void> logout();
    // Opens loginURL through the opener (the system browser by default);
    // false when no login waits or the page could not be opened.
    bool openLoginPage();
    void setBrowserOpener(BrowserOpener opener) { m_openBrowser = std::move(opener); }
    qint64 accountEpoch() const { return m_accountEpoch; }

    // --- analysis ---
    // One question through the Codex runtime. onPartial receives the whole
    // reply text so far on the main thread. Cancelling sends one interrupt and
    // ends with CancellationError.
    QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration,
                                          const KnowledgeLibrary* library, PartialHandler onPartial = {},
                                          std::shared_ptr<Cancellation> cancellation = {});
    bool isAnalyzing() const { return m_isAnalyzing; }
    // The turn's single text input, over Conversation::historyWindow.
    static QString turnPrompt(const QList<ChatMessage>& history);

    // --- self-check ---
    // Feeds synthetic notifications to the handler; throws CoachError.
    void verifyNotificationParsing();
    // The offline check, then three questions to a freshly started runtime.
    QCoro::Task<void> runSelfCheck();

Q_SIGNALS:
    void isLoggedInChanged();
    void isLoggingInChanged();
    void statusChanged();
    void lastErrorChanged();
    void availableModelsChanged();
    void loginURLChanged();

private:
    friend struct CodexServiceProbe;  // tests reach the turn state as the self-check does

    // The coroutines, each started through m_lifetime.run with its guard
    // taken before the body runs.
    QCoro::Task<void> refreshAccount(LifetimeGuard<CodexService> self);
    QCoro::Task<void> refreshModels(LifetimeGuard<CodexService> self, qint64 epoch);
    QCoro::Task<void> startLogin(LifetimeGuard<CodexService> self);
    QCoro::Task<void> cancelLogin(LifetimeGuard<CodexService> self);
    QCoro::Task<void> logout(LifetimeGuard<CodexService> self);
    QCoro::Task<void> runSelfCheck(LifetimeGuard<CodexService> self);
    QCoro::Task<void> startIfNeeded(LifetimeGuard<CodexService> self);
    QCoro::Task<void> start(LifetimeGuard<CodexService> self);
    QCoro::Task<AnalysisResponse> analyze(LifetimeGuard<CodexService> self, Conversation conversation,
                                          ModelConfiguration configuration, const KnowledgeLibrary* library,
                                          PartialHandler onPartial, std::shared_ptr<Cancellation> cancellation);

    struct PendingRequest {
        std::shared_ptr<OneShot<QJsonObject>> waiter;
        QTimer* timer = nullptr;
        QMetaObject::Connection cancelConnection;
    };

    // transport
    QCoro::Task<void> start();
    bool writeMessage(const QJsonObject& message);
    void denyServerRequest(qint64 id, const QString& method);
    void expireRequest(qint64 id);
    void cancelRequest(qint64 id);
    std::optional<PendingRequest> takePending(qint64 id);
    void failAllPending(const QString& text);
    void serverStopped(QProcess* process);
    void retireProcess();
    // No child runs any more: stopped, or stopping while retired ones remain.
    void settleStopped();
    void watchRetiring();

    // account
    QCoro::Task<void> refreshModels(qint64 epoch);
    void loginCompleted(const QJsonObject& params);
    void setLoggedIn(bool v);
    void setLoggingIn(bool v);
    void setStatus(const QString& v);
    void setLastError(const std::optional<QString>& v);
    void setAvailableModels(const QList<AvailableModel>& v);
    void setLoginURL(const std::optional<QUrl>& v);

    // turns
    void routeTurnEvent(const QJsonObject& message);
    QCoro::Task<QString> awaitTurn(QString turnID, QString threadID);
    void timeoutTurn(const QString& turnID, const QString& threadID);
    void cancelActiveTurn(const QString& turnID, const QString& threadID);
    // Fails the waiting analysis, forgets the turn and asks a running runtime to stop it.
    void endActiveTurn(const QString& turnID, const QString& threadID, std::exception_ptr error);
    void interruptTurn(const QString& turnID, const QString& threadID);
    void failActiveTurn(const QString& text);
    void resetAnalysis();
    static QString makeEmptyWorkingDirectory();

    // published
    bool m_isLoggedIn = false;
    bool m_isLoggingIn = false;
    QString m_status;
    std::optional<QString> m_lastError;
    QList<AvailableModel> m_availableModels;
    std::optional<QUrl> m_loginURL;

    // homes, fixed at creation
    QString m_runtimeHome;
    QString m_processHome;

    // child and transport
    QPointer<QProcess> m_process;
    QByteArray m_bufferedOutput;
    quint64 m_outputGeneration = 0;  // raised when a new child's output replaces the buffer
    struct Retiring {
        QPointer<QProcess> process;
        pid_t group = 0;
        QElapsedTimer since;
        bool killed = false;
    };
    std::vector<Retiring> m_retiring;
    QTimer* m_reaper = nullptr;
    std::vector<std::shared_ptr<OneShot<OneShotSignal>>> m_stopWaiters;
    qint64 m_nextRequestID = 1;
    std::map<qint64, PendingRequest> m_pending;
    RuntimeState m_state = RuntimeState::Stopped;
    // While starting: every caller of startIfNeeded waits on this one start.
    std::shared_ptr<OneShot<OneShotSignal>> m_startup;
    std::chrono::milliseconds m_requestTimeout = defaultRequestTimeout;
    std::chrono::milliseconds m_turnTimeout = defaultTurnTimeout;

    // account
    std::optional<QString> m_activeLoginID;
    std::optional<qint64> m_activeLoginEpoch;
    qint64 m_accountEpoch = 0;
    BrowserOpener m_openBrowser;

    // analysis turn
    std::optional<QString> m_activeTurnID;
    std::optional<QString> m_activeThreadID;
    CodexTurnOutput m_activeTurnOutput;
    PartialHandler m_activePartial;
    QList<QJsonObject> m_earlyTurnEvents;
    bool m_isAnalyzing = false;
    std::shared_ptr<OneShot<QString>> m_activeTurnContinuation;
    QHash<QString, CodexTurnResult> m_completedTurns;

    Lifetime m_lifetime;  // last, so the first member to go
};
