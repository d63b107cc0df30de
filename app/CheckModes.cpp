#include "app/CheckModes.h"

#include "checks/AppStatusSelfCheck.h"
#include "checks/ComposerSelfCheck.h"
#include "checks/PersistenceSelfCheck.h"
#include "checks/UsabilitySelfCheck.h"

#include <QDir>

using namespace Qt::Literals::StringLiterals;
using Launcher::Mode;

namespace CheckModes {
namespace {

// A path argument as typed; a relative one is taken from the working directory.
QString pathArgument(const QString& typed) { return QDir::current().absoluteFilePath(typed); }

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
        {Mode::Persistence,
         [](const Context& context) -> QCoro::Task<> {
             PersistenceSelfCheck::run(context.resources, context.argument(1), pathArgument(context.argument(2)));
             co_return;
         },
         [](const Context& context) -> QString { return u"PASS: persistence "_s + context.argument(1); }},
        {Mode::AppStatus,
         [](const Context& context) -> QCoro::Task<> {
             AppStatusSelfCheck::run(context.resources);
             co_return;
         },
         [](const Context&) {
             return u"PASS: local app-status routing, source boundaries, isolated storage, retained attachment; no model request."_s;
         }},
        {Mode::Usability,
         [](const Context& context) -> QCoro::Task<> {
             UsabilitySelfCheck::run(context.resources);
             AppStatusSelfCheck::run(context.resources);
             co_return;
         },
         [](const Context&) {
             return u"PASS: hidden evidence, disclosure boundaries, legacy masking, saved drafts, automatic storage, export privacy, local app-status routing."_s;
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

int runApplication(int, char**) { return 0; }

}  // namespace CheckModes
