#pragma once

// Runs the real tandril executable in a private home, for tests of the
// command-line modes.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

struct ProcessResult {
    int exitCode = -1;
    bool finished = false;  // false: it crashed or ran past the time limit
    QString out;
    QString err;
    QStringList outLines() const;
};

class PrivateHome {
public:
    PrivateHome();
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString dataHome() const { return path() + QStringLiteral("/data"); }
    QString configHome() const { return path() + QStringLiteral("/config"); }
    QString tmp() const { return path() + QStringLiteral("/tmp"); }
    // HOME, the XDG folders and TMPDIR inside the home; no display.
    QProcessEnvironment environment() const;

private:
    QTemporaryDir m_dir;
};

QString tandrilExecutable();
ProcessResult runTandril(const QStringList& args, const QProcessEnvironment& env, int timeoutMs = 120000,
                         const QString& workingDirectory = {});
