#include "app/CheckModes.h"

#include "app/TandrilApplication.h"

#include "checks/ComposerSelfCheck.h"

using namespace Qt::Literals::StringLiterals;
using Launcher::Mode;

namespace CheckModes {
namespace {

const QList<Entry>& table() {
    static const QList<Entry> entries = {
        {Mode::Composer,
         [](const Context&) -> QCoro::Task<> {
             ComposerSelfCheck::run();
             co_return;
         },
         [](const Context&) {
             return u"PASS: Return send, Shift-Return newline, keypad Enter, repeat/disabled guard, marked-text protection."_s;
         }},
    };
    return entries;
}

}  // namespace

const Entry* find(Mode mode) {
    for (const Entry& e : table())
        if (e.mode == mode) return &e;
    return nullptr;
}

int runApplication(int argc, char** argv) { return TandrilApplication::run(argc, argv); }

}  // namespace CheckModes
