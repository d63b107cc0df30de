#include "support/RunTandril.h"

#include <QDir>
#include <QProcess>

using namespace Qt::Literals::StringLiterals;

QStringList ProcessResult::outLines() const { return out.split(u'\n', Qt::SkipEmptyParts); }

PrivateHome::PrivateHome() {
    for (const QString& sub : {u"data"_s, u"config"_s, u"tmp"_s, u"cache"_s, u"runtime"_s}) QDir().mkpath(path() + u'/' + sub);
    QFile::setPermissions(path() + u"/runtime"_s, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcessEnvironment PrivateHome::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, path());
    env.insert(u"XDG_DATA_HOME"_s, dataHome());
    env.insert(u"XDG_CONFIG_HOME"_s, configHome());
    env.insert(u"XDG_CACHE_HOME"_s, path() + u"/cache"_s);
    env.insert(u"XDG_RUNTIME_DIR"_s, path() + u"/runtime"_s);
    env.insert(u"TMPDIR"_s, tmp());
    env.remove(u"DISPLAY"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    env.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    return env;
}

QString tandrilExecutable() { return QStringLiteral(TANDRIL_BINARY_DIR) + u"/tandril"_s; }

ProcessResult runTandril(const QStringList& args, const QProcessEnvironment& env, int timeoutMs, const QString& workingDirectory) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (!workingDirectory.isEmpty()) p.setWorkingDirectory(workingDirectory);
    p.start(tandrilExecutable(), args);
    ProcessResult r;
    if (!p.waitForStarted(10000)) return r;
    p.closeWriteChannel();
    r.finished = p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit;
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.exitCode = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}
