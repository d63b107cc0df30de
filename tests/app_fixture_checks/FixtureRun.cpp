/*
 * Builds scripted replies for a child chat server, runs that server for one test and reads back
 * what a run left on disk. The reply builders return JSON objects, which the constructor writes to
 * a script file before starting the process. The child's first output line gives the port; later
 * lines are logged requests, which requests() gathers.
 */
#include "FixtureRun.h"
#include "checks/SelfCheckSupport.h"

#include "checks/UpgradeBackupSequence.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include "support/AsyncTest.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <csignal>

using namespace Qt::Literals::StringLiterals;

namespace fixturerun {

QJsonObject streamed(const QStringList& parts, int delayMs, bool done) {
    QJsonArray events;
    for (const QString& p : parts)
        events.append(QString::fromUtf8(
            QJsonDocument(QJsonObject{{u"choices"_s, QJsonArray{QJsonObject{{u"delta"_s, QJsonObject{{u"content"_s, p}}}}}}})
                .toJson(QJsonDocument::Compact)));
    if (done) events.append(u"[DONE]"_s);
    QJsonObject o{{u"events"_s, events}, {u"delayMs"_s, delayMs}};
    // Without the final "[DONE]" the reply is marked "hold", which scripts use for a stream that
    // stays open.
    if (!done) o.insert(u"hold"_s, true);
    return o;
}

QJsonObject jsonReply(const QString& content) {
    const QJsonObject body{{u"choices"_s, QJsonArray{QJsonObject{{u"message"_s, QJsonObject{{u"content"_s, content}}},
                                                                 {u"finish_reason"_s, u"stop"_s}}}}};
    return QJsonObject{{u"body"_s, QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))}};
}

QJsonObject status(int code) { return QJsonObject{{u"status"_s, code}, {u"body"_s, uR"({"error":{"message":"fixture"}})"_s}}; }

FixtureServer::FixtureServer(const QJsonArray& completions) {
    // The process id and this counter keep script folders apart when one test process starts
    // several servers.
    static int counter = 0;
    m_scriptDir = QDir::tempPath() + u"/tandril-fixture-script-%1-%2"_s.arg(::getpid()).arg(++counter);
    QDir().mkpath(m_scriptDir);
    const QString script = m_scriptDir + u"/script.json"_s;
    QFile f(script);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(QJsonDocument(QJsonObject{{u"completions"_s, completions}}).toJson());
    f.close();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->start(QString::fromUtf8(TANDRIL_CHAT_SERVER), {u"--script"_s, script});
    // Both early returns leave m_base empty, which is how a caller recognises a failed start.
    if (!m_process->waitForStarted(5000)) return;
    (void)waitUntil([&] { return m_process->canReadLine(); }, 5000);
    const QByteArray first = m_process->readLine().trimmed();
    if (first.startsWith("LISTENING ")) m_base = u"http://127.0.0.1:"_s + QString::fromLatin1(first.mid(10)) + u"/v1"_s;
}

FixtureServer::~FixtureServer() {
    // m_process is null if the script file could not be opened. Otherwise the child gets five
    // seconds to end on SIGTERM before it is killed.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        ::kill(pid_t(m_process->processId()), SIGTERM);
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
    QDir(m_scriptDir).removeRecursively();
}

QList<QJsonObject> FixtureServer::requests() {
    if (!m_process) return m_log;
    // Waits once, for up to 200 ms. The log accumulates in m_log, so a later call returns the
    // earlier requests too.
    m_process->waitForReadyRead(200);
    while (m_process->canReadLine()) m_log.append(QJsonDocument::fromJson(m_process->readLine()).object());
    return m_log;
}

QStringList entries(const QString& folder) {
    // QDir::System is needed to list dangling links, which would otherwise go unnoticed as
    // leftovers.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

QStringList leftoverSuites(const PrivateHome& home) {
    QStringList left;
    for (const QString& name : entries(home.configHome() + u"/Tandril"_s))
        if (name.startsWith(u"com.vosko.tandril."_s)) left.append(name);
    return left;
}

bool isImmutable(const QString& path) {
    // With O_NOFOLLOW a symbolic link fails to open and counts as not immutable, instead of
    // reporting its target's flag.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool on = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
    ::close(fd);
    return on;
}

}  // namespace fixturerun
