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
// The same for another copy of the program.
ProcessResult runExecutable(const QString& executable, const QStringList& args, const QProcessEnvironment& env,
                            int timeoutMs = 120000, const QString& workingDirectory = {});

// The folder holding the fake Codex runtime, built as `codex`.
QString fakeRuntimeFolder();
// The home's environment with PATH replaced, sanitizer suppression summaries
// kept off the output and no npm prefix that could point at a real runtime.
QProcessEnvironment environmentWithPath(const PrivateHome& home, const QString& path);
// Processes still running the fake runtime for this home (its TMPDIR is
// passed on to the child), after giving the kernel up to `graceMs` to reap them.
QStringList runtimesOf(const PrivateHome& home, int graceMs = 3000);

// Writes `codex` into `folder`: a launcher in the manner of an npm install,
// which runs the fake runtime as its child. A helper in the same process
// group writes in CODEX_HOME every 100 ms, for about half a second more once it is
// sent SIGTERM, and gives up by itself after ten seconds.
void writeGroupLauncher(const QString& folder);
// Processes whose CODEX_HOME lies in `folder` (the runtime and its helpers).
QStringList processesWithCodexHomeIn(const QString& folder);
