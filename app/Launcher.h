#pragma once

// The process entry: decides from the command line alone whether the process
// becomes a check mode, an archive maintenance mode or the application.

#include <QString>
#include <QStringList>

#include <optional>

namespace Launcher {

enum class Mode {
    Refine,
    Upgrade,
    NaturalLive,
    DirectSend,
    Persistence,
    Composer,
    AppStatus,
    Usability,
    CleanArchive,
    ImportArchive,
    SelfCheck,
    Application,
};

struct Selection {
    Mode mode = Mode::Application;
    qsizetype position = -1;  // index of the switch in the argument list
};

// The command line as given, program path first, before Qt takes any of
// its own switches.
QStringList rawArguments(int argc, char** argv);

// The first matching switch of the table wins; a switch whose positional
// arguments are missing is passed over. `args` includes the program path.
Selection select(const QStringList& args);

// The bundled resource folder: <executable dir>/Resources, else
// <prefix>/share/tandril/Resources from <prefix>/<libdir>/tandril when installed. Empty when neither exists.
QString bundleResourceFolder();
// The same for an executable in that folder.
QString bundleResourceFolder(const QString& executableDir);
// What check modes use: the bundled folder, else "Resources" under the
// current working directory.
QString checkResourceRoot();

// The `tandril` command sets a heap tunable for this process alone and keeps
// the caller's value in TANDRIL_PRIOR_TUNABLES ("+value", or "-" for none).
// Puts that value back, so no child (a model runtime, say) inherits the
// tunable. Runs first in main, before any thread or child exists.
void restoreCallerTunables();

// Runs the process; returns the exit status for application mode (check and
// archive modes end the process themselves).
int main(int argc, char** argv);

}  // namespace Launcher
