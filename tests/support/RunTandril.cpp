/*
 * Starts an executable as a child process whose environment is confined to a temporary home, then
 * searches /proc for processes the run left behind. PrivateHome lays out the folders and turns
 * them into an environment, environmentWithPath narrows that further, and runExecutable takes the
 * result and collects exit code and output. The home's TMPDIR is also the mark by which runtimesOf
 * later recognizes that home's processes, so a run must use an environment made from the same
 * PrivateHome. Launchers written by writeGroupLauncher are found through CODEX_HOME instead.
 */
#include "support/RunTandril.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include "support/AsyncTest.h"

using namespace Qt::Literals::StringLiterals;

// Blank lines are dropped: "a\n\nb\n" gives two entries, a and b.
QStringList ProcessResult::outLines() const { return out.split(u'\n', Qt::SkipEmptyParts); }

PrivateHome::PrivateHome() {
    for (const QString& sub : {u"data"_s, u"config"_s, u"tmp"_s, u"cache"_s, u"runtime"_s}) QDir().mkpath(path() + u'/' + sub);
    // The XDG base directory specification wants the runtime folder open to its owner alone, mode
    // 0700.
    QFile::setPermissions(path() + u"/runtime"_s, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Starts from the caller's environment, so a variable not replaced or removed here, such as PATH
// or LSAN_OPTIONS, still reaches the child.
QProcessEnvironment PrivateHome::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, path());
    env.insert(u"XDG_DATA_HOME"_s, dataHome());
    env.insert(u"XDG_CONFIG_HOME"_s, configHome());
    env.insert(u"XDG_CACHE_HOME"_s, path() + u"/cache"_s);
    env.insert(u"XDG_RUNTIME_DIR"_s, path() + u"/runtime"_s);
    env.insert(u"TMPDIR"_s, tmp());
    // Without these three the child cannot find the desktop or session bus of whoever runs the
    // tests.
    env.remove(u"DISPLAY"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    env.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    return env;
}

QString tandrilExecutable() { return QStringLiteral(TANDRIL_BINARY_DIR) + u"/tandril"_s; }

ProcessResult runTandril(const QStringList& args, const QProcessEnvironment& env, int timeoutMs,
                         const QString& workingDirectory) {
    return runExecutable(tandrilExecutable(), args, env, timeoutMs, workingDirectory);
}

ProcessResult runExecutable(const QString& executable, const QStringList& args, const QProcessEnvironment& env, int timeoutMs,
                            const QString& workingDirectory) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (!workingDirectory.isEmpty()) p.setWorkingDirectory(workingDirectory);
    p.start(executable, args);
    ProcessResult r;
    // A program that does not start within ten seconds leaves the defaults: exit code -1, not
    // finished, no output.
    if (!p.waitForStarted(10000)) return r;
    // Ends the child's standard input, so a mode that reads it sees end of file instead of waiting
    // for the time limit.
    p.closeWriteChannel();
    // A crash also ends the process, so the exit status is checked as well as the wait.
    r.finished = p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit;
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    // Output is read after a timeout too, which shows how far the child got; the exit code means
    // something only when finished is true.
    r.exitCode = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString fakeRuntimeFolder() { return QStringLiteral(TANDRIL_BINARY_DIR) + u"/tools/fake-codex/bin"_s; }

QProcessEnvironment environmentWithPath(const PrivateHome& home, const QString& path) {
    QProcessEnvironment env = home.environment();
    // Under the sanitizers, a summary of the suppressions used would join the
    // FAIL line on standard error; real reports still fail the run.
    const QString lsan = env.value(u"LSAN_OPTIONS"_s);
    // Options are joined with colons, so an inherited "verbosity=1" becomes
    // "verbosity=1:print_suppressions=0".
    env.insert(u"LSAN_OPTIONS"_s, lsan.isEmpty() ? u"print_suppressions=0"_s : lsan + u":print_suppressions=0"_s);
    env.insert(u"PATH"_s, path);
    for (const QString& name : {u"npm_config_prefix"_s, u"NPM_CONFIG_PREFIX"_s}) env.remove(name);
    return env;
}

namespace {

// A process counts when its executable is the fake runtime and its environment holds exactly this
// home's TMPDIR entry, which keeps tests running side by side from counting each other's.
QStringList runningRuntimes(const PrivateHome& home) {
    const QString fake = QFileInfo(fakeRuntimeFolder() + u"/codex"_s).canonicalFilePath();
    const QByteArray marker = "TMPDIR=" + QFile::encodeName(home.tmp());
    QStringList found;
    for (const QString& pid : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
        if (QFileInfo(u"/proc/"_s + pid + u"/exe"_s).canonicalFilePath() != fake) continue;
        QFile environ(u"/proc/"_s + pid + u"/environ"_s);
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker)) found.append(pid);
    }
    return found;
}

}  // namespace

// Looks again until no runtime is left or the grace time is over; the result is the last look, so
// an empty list means they are gone.
QStringList runtimesOf(const PrivateHome& home, int graceMs) {
    QStringList found;
    (void)waitUntil(
        [&] {
            found = runningRuntimes(home);
            return found.isEmpty();
        },
        graceMs);
    return found;
}

// The script starts the runtime and the helper as background jobs and passes SIGTERM on to the
// runtime. A TERM ends the first wait early, hence the second. In the helper, TERM sets stop to 1
// and each 0.1 s pass adds one, so it exits on the fifth pass, when stop reaches 6.
void writeGroupLauncher(const QString& folder) {
    QDir().mkpath(folder);
    const QString path = folder + u"/codex"_s;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    // A background job's input would be /dev/null: the pipe is handed on through fd 3.
    const QString text =
        u"#!/bin/sh\n"
        u"exec 3<&0\n"
        u"'"_s +
        fakeRuntimeFolder() +
        u"/codex' \"$@\" <&3 3<&- &\n"
        u"exec 3<&-\n"
        u"program=$!\n"
        u"(\n"
        u"  stop=0\n"
        u"  trap 'stop=1' TERM\n"
        u"  i=0\n"
        u"  while [ $i -lt 100 ]; do\n"
        u"    mkdir -p \"$CODEX_HOME/sessions\" 2>/dev/null && : > \"$CODEX_HOME/sessions/note-$i\" 2>/dev/null\n"
        u"    if [ $stop -gt 0 ]; then stop=$((stop + 1)); [ $stop -gt 5 ] && exit 0; fi\n"
        u"    sleep 0.1\n"
        u"    i=$((i + 1))\n"
        u"  done\n"
        u") </dev/null >/dev/null 2>&1 &\n"
        u"trap 'kill -TERM $program 2>/dev/null' TERM\n"
        u"wait $program\n"
        u"wait $program\n"_s;
    f.write(text.toUtf8());
    f.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
}

QStringList processesWithCodexHomeIn(const QString& folder) {
    // The trailing slash keeps a sibling out: for /t/home, /t/home/x matches but /t/home2 does
    // not.
    const QByteArray prefix = "CODEX_HOME=" + QFile::encodeName(folder) + '/';
    const QByteArray exact = "CODEX_HOME=" + QFile::encodeName(folder);
    QStringList found;
    for (const QString& pid : QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile environ(u"/proc/"_s + pid + u"/environ"_s);
        if (!environ.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& entry : environ.readAll().split('\0'))
            if (entry == exact || entry.startsWith(prefix)) {
                found.append(pid);
                break;
            }
    }
    return found;
}
