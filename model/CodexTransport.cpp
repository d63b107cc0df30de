// The Codex runtime child process and its newline-delimited JSON-RPC.

#include "model/CodexTransport.h"
#include "base/CoachError.h"
#include "base/PrivateFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <QCoroProcess>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

using namespace Qt::Literals::StringLiterals;

namespace {

// Runs the Codex runtime as a child process and exchanges one JSON object per line with it.
// startIfNeeded() lets all callers share one launch and handshake. send() writes a numbered
// request and files it in m_pending, where an answer, the timer, a cancellation or a stop takes it
// out again through takePending(). Output goes through read() to handle(), which settles requests,
// refuses the runtime's own requests and emits notifications. shutdown() moves the child's process
// group to m_retiring, which a timer watches until the group is gone or time runs out. m_state
// follows these steps.
const QString kNotStarted = u"Codex 运行环境未启动"_s;
const QString kStopped = u"Codex 运行环境已停止"_s;
const QString kClosed = u"Codex 运行环境已关闭"_s;

// A JSON number with a whole value, as the protocol's ids are.
std::optional<qint64> integerValue(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    const qint64 i = v.toInteger();
    // toInteger() gives 0 for a number that is not whole, so 7.5 becomes 0, differs from d and is
    // rejected, while 7.0 passes as 7.
    if (static_cast<double>(i) != d) return std::nullopt;
    return i;
}

// Directories can carry the execute permission too, hence the test for a file.
bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// npm's global prefix: the environment's setting, else the user's .npmrc.
std::optional<QString> npmGlobalBin() {
    for (const char* name : {"npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
        const QString v = qEnvironmentVariable(name);
        if (!v.isEmpty()) return v + u"/bin"_s;
    }
    QFile rc(QDir::homePath() + u"/.npmrc"_s);
    // A missing file has size 0 and then fails to open, which leads to the empty result. The size
    // limit keeps an oversized file from being read whole.
    if (rc.size() <= 65536 && rc.open(QIODevice::ReadOnly)) {
        for (const QByteArray& raw : rc.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (!line.startsWith(u"prefix"_s)) continue;
            const qsizetype eq = line.indexOf(u'=');
            // The text before the equals sign must be exactly the key, so "prefix-x = /a" passes
            // the first test and is dropped here.
            if (eq < 0 || line.left(eq).trimmed() != u"prefix"_s) continue;
            QString prefix = line.mid(eq + 1).trimmed();
            // Only the tilde is cut and the slash stays: "prefix = ~/npm" gives the home folder
            // plus /npm, and then /npm/bin.
            if (prefix.startsWith(u"~/"_s)) prefix = QDir::homePath() + prefix.mid(1);
            if (!prefix.isEmpty()) return prefix + u"/bin"_s;
        }
    }
    return std::nullopt;
}

// A child that may still run goes without a wait: the application reaps it
// once it has ended. (QProcess's own destructor would block until then.)
void reapLater(QProcess* process) {
    // The new parent keeps the process object alive when the transport, its former parent, is
    // destroyed.
    if (QCoreApplication* app = QCoreApplication::instance()) process->setParent(app);
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
}

// A child that did not start, or was launched for a start that was abandoned.
// Never deleted at once: QCoro resumes the launch inside the process's signal.
void discard(QProcess* process) {
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    process->kill();
    reapLater(process);
}

}  // namespace

CodexRequest::CodexRequest(CodexTransport* transport, qint64 id, std::shared_ptr<OneShot<QJsonObject>> answer)
    : m_transport(transport), m_id(id), m_answer(std::move(answer)) {}

// Does nothing once the request is settled, because its id is then no longer in m_pending.
void CodexRequest::cancel() const {
    if (m_transport) m_transport->cancelRequest(m_id);
}

CodexTransport::CodexTransport(QString runtimeHome, QString processHome, QObject* parent)
    : QObject(parent), m_runtimeHome(std::move(runtimeHome)), m_processHome(std::move(processHome)) {}

CodexTransport::~CodexTransport() {
    // Waiters resume later from the event loop and find their owners gone.
    failAllPending(kClosed);
    // Callers waiting in startIfNeeded() are released with an error.
    if (m_startup) m_startup->fail(CoachError(kClosed));
    m_process = nullptr;
    // Nothing here may wait: every group goes at once, and each child still
    // running is left to the application to reap.
    for (const Retiring& r : m_retiring) ::kill(-r.group, SIGKILL);
    // Going by parentage finds the current child, one still launching that m_process does not know
    // yet, and those being retired.
    for (QProcess* p : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        disconnect(p, nullptr, this, nullptr);
        if (p->state() == QProcess::NotRunning) continue;
        // The id is 0 while there is no process, and signalling group 0 would hit the
        // application's own group.
        if (p->processId() > 0) ::kill(-pid_t(p->processId()), SIGKILL);
        p->kill();
        reapLater(p);
    }
    for (const auto& waiter : std::exchange(m_stopWaiters, {})) waiter->resolve({});
}

// The first match wins: PATH in its own order, then the two fixed places, then npm's folder. Empty
// PATH entries are skipped, as they would turn into /codex.
std::optional<QString> CodexTransport::executablePath() {
    QStringList candidates;
    for (const QString& dir : qEnvironmentVariable("PATH").split(u':', Qt::SkipEmptyParts)) candidates.append(dir + u"/codex"_s);
    candidates.append(QDir::homePath() + u"/.local/bin/codex"_s);
    candidates.append(u"/usr/local/bin/codex"_s);
    if (auto npm = npmGlobalBin()) candidates.append(*npm + u"/codex"_s);
    for (const QString& c : candidates)
        if (isExecutableFile(c)) return QFileInfo(c).absoluteFilePath();
    return std::nullopt;
}

// Each override becomes a pair, such as -c features.shell_tool=false, and the subcommand comes
// last. No shell is involved, so the quotes around disabled reach the child as written.
QStringList CodexTransport::launchArguments() {
    static const QStringList overrides = {
        u"features.shell_tool=false"_s,
        u"features.unified_exec=false"_s,
        u"features.code_mode_host=false"_s,
        u"features.apps=false"_s,
        u"features.plugins=false"_s,
        u"features.hooks=false"_s,
        u"features.browser_use=false"_s,
        u"features.computer_use=false"_s,
        u"features.view_image=false"_s,
        u"features.image_generation=false"_s,
        u"features.multi_agent=false"_s,
        u"features.skill_search=false"_s,
        u"features.workspace_dependencies=false"_s,
        u"features.memories=false"_s,
        u"features.skip_host_skill_discovery=true"_s,
        u"web_search=\"disabled\""_s,
    };
    QStringList args;
    for (const QString& o : overrides) args << u"-c"_s << o;
    args << u"app-server"_s;
    return args;
}

// Variables are copied by name, so others set in the user's session do not reach the child. HOME
// is copied with the rest and then replaced, which makes the inserts below the loop depend on
// coming last.
QMap<QString, QString> CodexTransport::isolatedEnvironment(const QString& codexHome, const QString& home) {
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    QMap<QString, QString> env;
    for (const QString& key : {u"HOME"_s, u"TMPDIR"_s, u"PATH"_s, u"LANG"_s, u"LC_ALL"_s})
        if (own.contains(key)) env.insert(key, own.value(key));
    env.insert(u"HOME"_s, home);
    env.insert(u"CODEX_HOME"_s, codexHome);
    return env;
}

QCoro::Task<void> CodexTransport::startIfNeeded() { return m_lifetime.run(this, &CodexTransport::startIfNeeded); }

QCoro::Task<void> CodexTransport::startIfNeeded(LifetimeGuard<CodexTransport> self) {
    if (m_startup) {
        // The local copy keeps the one-shot alive during the wait, since the first caller resets
        // m_startup when the start is over.
        auto startup = m_startup;
        co_await *startup;
        co_return;
    }
    if (m_state == State::Running) co_return;

    auto startup = OneShot<OneShotSignal>::create();
    // Set before the task below begins: a QCoro task runs at once up to its first wait, so a
    // missing executable can fail the start before control returns here.
    m_startup = startup;
    m_state = State::Starting;
    // The start runs as a task of its own, so no caller's fate ends it early.
    [](LifetimeGuard<CodexTransport> service, std::shared_ptr<OneShot<OneShotSignal>> done) -> QCoro::Task<void> {
        try {
            co_await service->start();
            done->resolve({});
        } catch (...) {
            // Errors before the handshake leave the state at Starting, while a failed handshake
            // has already settled it through shutdown(). This comes before fail(), so that callers
            // who wake up find the state settled.
            if (service && service->m_state == State::Starting) service->settleStopped();
            done->fail(std::current_exception());
        }
    }(self, startup);

    try {
        co_await *startup;
    } catch (...) {
        // Left in place, the finished one-shot would hand its old outcome to each later call. The
        // comparison spares one that belongs to another start.
        if (self && self->m_startup == startup) self->m_startup.reset();
        throw;
    }
    if (self && self->m_startup == startup) self->m_startup.reset();
}

QCoro::Task<void> CodexTransport::start() { return m_lifetime.run(this, &CodexTransport::start); }

// Expects m_state to be Starting and leaves it at Running on success. Both home folders must exist
// before the launch, since the child gets their paths in its environment.
QCoro::Task<void> CodexTransport::start(LifetimeGuard<CodexTransport> self) {
    const auto executable = executablePath();
    if (!executable) throw CoachError(u"未找到本机 Codex 运行环境"_s);

    storage::makePrivateFolder(m_runtimeHome);
    storage::makePrivateFolder(m_processHome);

    QProcessEnvironment environment;
    const auto env = isolatedEnvironment(m_runtimeHome, m_processHome);
    for (auto it = env.cbegin(); it != env.cend(); ++it) environment.insert(it.key(), it.value());

    auto* process = new QProcess(this);
    process->setProgram(*executable);
    process->setArguments(launchArguments());
    process->setProcessEnvironment(environment);
    process->setStandardErrorFile(QProcess::nullDevice());
    // A group of its own: a launcher script's own children (the native program
    // of an npm install) are stopped with it, and a terminal's signals stay ours.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    // Waits up to ten seconds. Meanwhile the process is known only as a child object of this
    // transport, not through m_process.
    auto launch = qCoro(process).start(QIODevice::ReadWrite, std::chrono::seconds(10));
    const bool launched = co_await launch;
    // A service torn down meanwhile has left the child to be reaped.
    if (!self) throw CoachError(kClosed);
    if (!launched) {
        // Looks for the reason afterwards: a file removed since the search gives ENOENT, one
        // without permission EACCES. If it is still executable, the format is blamed.
        const int code = ::access(QFile::encodeName(*executable).constData(), X_OK) != 0 ? errno : ENOEXEC;
        discard(process);
        throw FileError(code, *executable);
    }

    // An ended child's handle stays until now; its unfinished line goes with it.
    if (m_process) m_process->deleteLater();
    m_process = process;
    // shutdown() cannot reach a child that is still launching, but it does move the state away
    // from Starting, and that is noticed here.
    if (m_state != State::Starting) {
        // Shut down while it launched: it goes the way a running child goes.
        retireProcess();
        settleStopped();
        throw CoachError(kClosed);
    }
    m_bufferedOutput.clear();
    // Tells a read() further up the call stack that its offsets belong to the previous buffer.
    ++m_outputGeneration;
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        if (process == m_process) read(process->readAllStandardOutput());
    });
    connect(process, &QProcess::finished, this, [this, process] { serverStopped(process); });

    bool handshakeFailed = false;
    try {
        // Works while the state is still Starting, because send() asks for a process and not for
        // Running. The initialized notification may follow only after this answer.
        co_await request(codex::initialize());
        if (!self) throw CoachError(kClosed);
        sendNotification(codex::notification::initialized);
    } catch (...) {
        handshakeFailed = true;
    }
    // Every handshake failure, whatever its cause, reaches the caller as the same message. The
    // child is stopped first, so the next start begins with a new one.
    if (handshakeFailed) {
        if (self) self->shutdown();
        throw CoachError(u"Codex 运行环境初始化失败，请稍后重试"_s);
    }
    // A child that ended right after its answer has already settled the state.
    if (m_state == State::Starting) m_state = State::Running;
}

bool CodexTransport::writeMessage(const QJsonObject& message) {
    if (!m_process || m_process->state() != QProcess::Running) return false;
    // Compact JSON has no raw line breaks, and those inside strings are escaped, so the added one
    // marks the end of the message.
    const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
    return m_process->write(line) == line.size();
}

// Throws if there is no child, if the cancellation is already set or if the write fails; in these
// cases nothing is filed in m_pending. Otherwise the returned handle shares the answer with the
// pending entry.
CodexRequest CodexTransport::send(const codex::Request& request, const std::shared_ptr<Cancellation>& cancellation) {
    if (!m_process) throw CoachError(kNotStarted);
    const qint64 id = m_nextRequestID++;
    const QJsonObject message{
        {u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, id}, {u"method"_s, request.method.toString()}, {u"params"_s, request.params}};
    // Tested before the write, so a request cancelled beforehand is not sent.
    if (Cancellation::isSet(cancellation)) throw CancellationError();

    // A child that is gone cannot answer: fail now rather than after the timer.
    if (!writeMessage(message)) throw CoachError(kStopped);

    PendingRequest pending;
    pending.answer = OneShot<QJsonObject>::create();
    pending.timer = new QTimer(this);
    pending.timer->setSingleShot(true);
    pending.timer->setTimerType(Qt::PreciseTimer);
    connect(pending.timer, &QTimer::timeout, this, [this, id] { expireRequest(id); });
    pending.timer->start(m_requestTimeout);
    if (cancellation)
        pending.cancelConnection = connect(cancellation.get(), &Cancellation::cancelled, this, [this, id] { cancelRequest(id); });
    // Made before the move on the next line, which empties pending.answer.
    CodexRequest handle(this, id, pending.answer);
    m_pending.emplace(id, std::move(pending));
    return handle;
}

QCoro::Task<QJsonObject> CodexTransport::request(codex::Request request, std::shared_ptr<Cancellation> cancellation) {
    const CodexRequest sent = send(request, cancellation);
    co_return co_await sent;
}

void CodexTransport::sendNotification(QStringView method) {
    if (!m_process) throw CoachError(kNotStarted);
    if (!writeMessage(QJsonObject{{u"jsonrpc"_s, u"2.0"_s}, {u"method"_s, method.toString()}})) throw CoachError(kStopped);
}

// The one way out of m_pending. Whoever takes the entry first settles the answer; a later answer,
// timeout or cancellation for the same id finds nothing, so no request is settled twice.
std::optional<CodexTransport::PendingRequest> CodexTransport::takePending(qint64 id) {
    auto it = m_pending.find(id);
    if (it == m_pending.end()) return std::nullopt;
    PendingRequest p = std::move(it->second);
    m_pending.erase(it);
    if (p.timer) {
        p.timer->stop();
        // Not deleted directly, because the call may come from this timer's own timeout signal.
        p.timer->deleteLater();
        p.timer = nullptr;
    }
    if (p.cancelConnection) disconnect(p.cancelConnection);
    return p;
}

void CodexTransport::expireRequest(qint64 id) {
    if (auto p = takePending(id)) p->answer->fail(CoachError(u"Codex 响应超时，请稍后重试"_s));
}

// Ends the wait on this side only. The runtime is not told, and an answer it still sends is
// dropped in handle().
void CodexTransport::cancelRequest(qint64 id) {
    if (auto p = takePending(id)) p->answer->fail(CancellationError());
}

void CodexTransport::failAllPending(const QString& text) {
    // The ids are copied first because takePending() erases from the map that would otherwise be
    // walked.
    std::vector<qint64> ids;
    for (const auto& [id, _] : m_pending) ids.push_back(id);
    for (qint64 id : ids)
        if (auto p = takePending(id)) p->answer->fail(CoachError(text));
}

// Example: the buffer holds {"a": (5 bytes) and the chunk brings 1}, a line end and {. The search
// starts at 5 and finds the line end at 7, bytes 0 to 6 are parsed, and the next line starts at 8.
// At the end 8 bytes are removed and the single { waits for more.
void CodexTransport::read(const QByteArray& chunk) {
    if (chunk.isEmpty()) return;
    // What was buffered holds no line end: only the new bytes are searched, so
    // a long line costs its length once, not once per chunk.
    qsizetype from = m_bufferedOutput.size();
    m_bufferedOutput.append(chunk);
    qsizetype lineStart = 0;
    const quint64 generation = m_outputGeneration;
    for (;;) {
        const qsizetype end = m_bufferedOutput.indexOf('\n', from);
        if (end < 0) break;
        const QByteArray line = m_bufferedOutput.mid(lineStart, end - lineStart);
        lineStart = from = end + 1;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        // A line that is not a JSON object is skipped, and reading goes on with the next one.
        if (error.error != QJsonParseError::NoError || !doc.isObject()) continue;
        handle(doc.object());
        // Handling a line may have restarted the child, which empties the buffer.
        if (m_outputGeneration != generation) return;
    }
    m_bufferedOutput.remove(0, lineStart);
}

// Sorts by two keys: an id without a method answers one of our requests, an id with a method is a
// request from the runtime, and a method with object params is a notification. Other messages are
// dropped.
void CodexTransport::handle(const QJsonObject& message) {
    const auto id = integerValue(message.value(u"id"_s));
    const bool hasMethod = message.contains(u"method"_s);
    if (id && !hasMethod) {
        auto p = takePending(*id);
        if (!p) return;
        if (message.contains(u"error"_s)) {
            // The runtime's own error text is not passed on; callers see this general message.
            p->answer->fail(CoachError(u"Codex 请求未完成，请检查登录状态或稍后重试"_s));
            return;
        }
        const QJsonValue result = message.value(u"result"_s);
        // A result that is missing or not an object still counts as success and gives an empty
        // object.
        p->answer->resolve(result.isObject() ? result.toObject() : QJsonObject());
        return;
    }
    const QJsonValue method = message.value(u"method"_s);
    if (id && method.isString()) {
        denyServerRequest(*id, method.toString());
        return;
    }
    const QJsonValue params = message.value(u"params"_s);
    if (!method.isString() || !params.isObject()) return;
    Q_EMIT notified(method.toString(), params.toObject());
}

// Answers with the runtime's own id, so that it gets a refusal instead of waiting for a reply.
void CodexTransport::denyServerRequest(qint64 id, const QString& method) {
    if (!m_process) return;
    writeMessage(QJsonObject{
        {u"jsonrpc"_s, u"2.0"_s},
        {u"id"_s, id},
        {u"error"_s,
         QJsonObject{{u"code"_s, -32000}, {u"message"_s, QString(u"Tandril disables "_s + method + u" for privacy"_s)}}}});
}

void CodexTransport::serverStopped(QProcess* process) {
    const bool live = m_state == State::Starting || m_state == State::Running;
    // Ignores children that are no longer current, and an end that comes when the state is already
    // settled.
    if (process != m_process || !live) return;
    // The state is settled before requests fail and childEnded goes out, so whoever reacts sees
    // the final state. m_process stays set, which makes later sends report a stopped runtime
    // rather than one not started.
    settleStopped();
    failAllPending(kStopped);
    Q_EMIT childEnded();
}

void CodexTransport::retireProcess() {
    QProcess* process = m_process;
    m_process = nullptr;
    if (!process) return;
    // An end that was asked for must not arrive in serverStopped() as an unexpected one.
    disconnect(process, nullptr, this, nullptr);
    // The child made itself the leader of its group at launch, so its process id is also the
    // group's id.
    const pid_t group = pid_t(process->processId());
    if (process->state() == QProcess::NotRunning || group <= 0) {
        process->deleteLater();
        return;
    }
    // The whole group is asked; the leader is reaped by its QProcess and the
    // group is watched until its last member is gone.
    Retiring retiring{process, group, {}, false};
    retiring.since.start();
    m_retiring.push_back(retiring);
    ::kill(-group, SIGTERM);
    // One timer serves all retiring groups. It is made on first use and started again when needed.
    if (!m_reaper) {
        m_reaper = new QTimer(this);
        m_reaper->setTimerType(Qt::PreciseTimer);
        m_reaper->setInterval(20);
        connect(m_reaper, &QTimer::timeout, this, &CodexTransport::watchRetiring);
    }
    m_reaper->start();
}

void CodexTransport::watchRetiring() {
    for (auto it = m_retiring.begin(); it != m_retiring.end();) {
        const bool leaderGone = !it->process || it->process->state() == QProcess::NotRunning;
        // Signal 0 sends nothing and only asks whether the group exists. Just ESRCH counts as
        // gone; a refused permission means that members remain.
        const bool groupGone = ::kill(-it->group, 0) != 0 && errno == ESRCH;
        const qint64 elapsed = it->since.elapsed();
        // An entry leaves when leader and group are both gone, or when the two delays together
        // have passed, so a group that cannot be ended does not hold up the waiters forever.
        if ((leaderGone && groupGone) || elapsed > stopKillDelay.count() + stopGiveUpDelay.count()) {
            if (it->process) it->process->deleteLater();
            it = m_retiring.erase(it);
            continue;
        }
        // The flag makes the forced kill happen once per group, though the timer keeps firing
        // every 20 ms.
        if (!it->killed && elapsed >= stopKillDelay.count()) {
            // A runtime that ignores the request, or a member of its group that does.
            it->killed = true;
            ::kill(-it->group, SIGKILL);
            if (it->process) it->process->kill();
        }
        ++it;
    }
    if (m_retiring.empty()) {
        m_reaper->stop();
        // Only Stopping becomes Stopped: a new child may have been started meanwhile, and its
        // Starting or Running has to stay.
        if (m_state == State::Stopping) m_state = State::Stopped;
        for (const auto& waiter : std::exchange(m_stopWaiters, {})) waiter->resolve({});
    }
}

// Stops nothing itself, so shutdown() comes first. With no group retiring it returns at once;
// otherwise watchRetiring() or the destructor releases it.
QCoro::Task<void> CodexTransport::waitUntilStopped() {
    if (m_retiring.empty()) co_return;
    auto waiter = OneShot<OneShotSignal>::create();
    m_stopWaiters.push_back(waiter);
    co_await *waiter;
}

// Returns without waiting for the child to end. The signal goes out first, while requests are
// still pending and the child is in place. The state is settled last, because it depends on
// whether retireProcess() has added a group.
void CodexTransport::shutdown() {
    Q_EMIT stopping();
    failAllPending(kClosed);
    retireProcess();
    settleStopped();
}

void CodexTransport::settleStopped() { m_state = m_retiring.empty() ? State::Stopped : State::Stopping; }
