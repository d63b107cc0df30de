#include "app/CheckModes.h"

#include "app/TandrilApplication.h"

#include "checks/ComposerSelfCheck.h"
#include "checks/DirectSendSelfCheck.h"
#include "checks/UpgradeSelfCheck.h"

#include <QDir>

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
        // ---- fixture-endpoint checks: direct send, upgrade ----
        {Mode::DirectSend,
         // The check takes its arguments by value: no reference outlives this call.
         [](const Context& c) { return DirectSendSelfCheck::run(c.resources, c.argument(1), c.args); },
         [](const Context&) {
             return u"PASS: one-step send, duplicate prevention, attached input, answer saved; local fixture only."_s;
         }},
        {Mode::Upgrade,
         [](const Context& c) {
             return UpgradeSelfCheck::run(c.resources, c.argument(1), c.argument(2),
                                          QDir::current().absoluteFilePath(c.argument(3)), c.args);
         },
         [](const Context& c) { return QString(u"PASS: upgrade "_s + c.argument(1)); }},
        // ---- end of fixture-endpoint checks ----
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
