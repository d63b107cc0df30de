#pragma once

// Runs an installed program, or a tool that lays one out, to its end.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <string>

struct ProcessRun {
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;  // apart, so a sanitizer's summary never mixes with the output
    std::string both() const { return QString(out + err).toStdString(); }
};

// A run has no time limit of its own: a build or a screenshot read on a busy
// machine is slow, not failed. A hung one is ended by the test's own CTest
// timeout.
inline ProcessRun run(const QString& program, const QStringList& args, const QString& workingDirectory = {},
                      QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    if (!workingDirectory.isEmpty()) p.setWorkingDirectory(workingDirectory);
    p.start(program, args);
    ProcessRun r;
    r.finished = p.waitForStarted(10000) && p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}
