#pragma once

// The connection to the Codex runtime: a child process in "app-server" mode
// spoken to in newline-delimited JSON-RPC on its standard input and output.
// It knows the protocol's framing, ids, time limits and stop paths, and
// nothing of accounts or turns: answers go to the request that waits for
// them, notifications out as a signal.

#include "base/Cancellation.h"
#include "base/Lifetime.h"
#include "model/CodexProtocol.h"
#include "model/OneShot.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

class CodexTransport;
class QProcess;
class QTimer;

// A request on its way. Its answer (the response's "result" object) is
// awaited through the handle; cancel() ends that wait with CancellationError
// and drops an answer that comes later.
class CodexRequest {
public:
    qint64 id() const { return m_id; }
    void cancel() const;
    auto operator co_await() const { return m_answer->operator co_await(); }

private:
    friend class CodexTransport;
    CodexRequest(CodexTransport* transport, qint64 id, std::shared_ptr<OneShot<QJsonObject>> answer);

    QPointer<CodexTransport> m_transport;
    qint64 m_id;
    std::shared_ptr<OneShot<QJsonObject>> m_answer;
};

class CodexTransport : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultRequestTimeout{25'000};
    static constexpr std::chrono::milliseconds stopKillDelay{3'000};
    // After the kill, a group that still will not go is no longer waited for.
    static constexpr std::chrono::milliseconds stopGiveUpDelay{5'000};

    // The runtime's CODEX_HOME and the child's HOME; nothing is created on disk here.
    CodexTransport(QString runtimeHome, QString processHome, QObject* parent = nullptr);
    ~CodexTransport() override;

    // Where the child is: none (or only ones being stopped), being launched
    // and initialised, ready, or asked to end and not yet gone.
    enum class State { Stopped, Starting, Running, Stopping };
    State state() const { return m_state; }
    bool isStarted() const { return m_state == State::Running; }
    // A child was launched and not yet retired (it may have ended by itself).
    bool hasChild() const { return !m_process.isNull(); }

    const QString& runtimeHome() const { return m_runtimeHome; }
    const QString& processHome() const { return m_processHome; }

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
    // Sends one request and returns its handle. Throws CoachError (not started,
    // stopped) or CancellationError; the handle's wait ends in CoachError on a
    // time-out, an error response or a stop, and in CancellationError when
    // `cancellation` is set.
    CodexRequest send(const codex::Request& request, const std::shared_ptr<Cancellation>& cancellation = {});
    // send, then the answer.
    QCoro::Task<QJsonObject> request(codex::Request request, std::shared_ptr<Cancellation> cancellation = {});
    void sendNotification(QStringView method);

    // A chunk of the child's standard output.
    void read(const QByteArray& chunk);
    // One incoming message: an answer, a request of the runtime (refused) or
    // a notification (emitted).
    void handle(const QJsonObject& message);

    // Stops everything; safe when nothing runs. Never fails. The runtime's
    // process group is asked to end and killed if it is still there after
    // stopKillDelay.
    void shutdown();
    // Returns once every runtime this transport stopped has ended, its whole
    // process group included (reaped, so no zombie is left). Await it before
    // removing a folder the runtime works in.
    QCoro::Task<void> waitUntilStopped();

    // Tests shorten it.
    void setRequestTimeout(std::chrono::milliseconds t) { m_requestTimeout = t; }

Q_SIGNALS:
    // A notification from the runtime whose params are an object.
    void notified(const QString& method, const QJsonObject& params);
    // The running child ended by itself; every request has failed.
    void childEnded();
    // shutdown() begins; the requests still fail after this.
    void stopping();

private:
    friend class CodexRequest;
    friend struct CodexServiceProbe;

    struct PendingRequest {
        std::shared_ptr<OneShot<QJsonObject>> answer;
        QTimer* timer = nullptr;
        QMetaObject::Connection cancelConnection;
    };

    QCoro::Task<void> startIfNeeded(LifetimeGuard<CodexTransport> self);
    QCoro::Task<void> start();
    QCoro::Task<void> start(LifetimeGuard<CodexTransport> self);
    bool writeMessage(const QJsonObject& message);
    void denyServerRequest(qint64 id, const QString& method);
    void expireRequest(qint64 id);
    void cancelRequest(qint64 id);
    // The entry leaves the map before its answer is given.
    std::optional<PendingRequest> takePending(qint64 id);
    void failAllPending(const QString& text);
    void serverStopped(QProcess* process);
    void retireProcess();
    // No child runs any more: stopped, or stopping while retired ones remain.
    void settleStopped();
    void watchRetiring();

    QString m_runtimeHome;
    QString m_processHome;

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
    State m_state = State::Stopped;
    // While starting: every caller of startIfNeeded waits on this one start.
    std::shared_ptr<OneShot<OneShotSignal>> m_startup;
    std::chrono::milliseconds m_requestTimeout = defaultRequestTimeout;

    Lifetime m_lifetime;  // last, so the first member to go
};
