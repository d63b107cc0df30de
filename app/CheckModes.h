#pragma once

// The check modes the launcher can start, with their success lines.

#include "app/Launcher.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

namespace CheckModes {

struct Context {
    QStringList args;    // the whole command line
    qsizetype position;  // index of the mode's switch
    QString resources;   // the resource root
    // The positional argument `n` places after the switch.
    QString argument(int n) const { return args.value(position + n); }
};

struct Entry {
    Launcher::Mode mode;
    std::function<QCoro::Task<>(const Context&)> run;
    std::function<QString(const Context&)> successLine;  // empty: print nothing
};

// The entry for a mode, or null when this build has none for it.
const Entry* find(Launcher::Mode mode);

}  // namespace CheckModes
