/*
 * Pairs a launcher mode with a coroutine that runs its check and a function that words its success
 * line. The launcher finds the entry by mode, awaits `run`, then asks for the line, passing the
 * same Context to both. A check reports failure by throwing: the exception comes out of the await,
 * so the success line is never asked for. Checks that are plain functions are wrapped in small
 * coroutines, which gives the launcher one way to await them all.
 */
#include "app/CheckModes.h"

#include "checks/AppStatusSelfCheck.h"
#include "checks/CodexServiceSelfCheck.h"
#include "checks/ComposerSelfCheck.h"
#include "checks/DirectSendSelfCheck.h"
#include "checks/EngineSelfCheck.h"
#include "checks/NaturalReplyLiveCheck.h"
#include "checks/PersistenceSelfCheck.h"
#include "checks/RefineSelfCheck.h"
#include "checks/StoreSelfCheck.h"
#include "checks/UpgradeSelfCheck.h"
#include "checks/UsabilitySelfCheck.h"
#include "model/ScreenshotOCR.h"

#include <QDir>
#include <QUrl>

using namespace Qt::Literals::StringLiterals;
using Launcher::Mode;

namespace CheckModes {
namespace {

// A path argument as typed; a relative one is taken from the working directory.
QString pathArgument(const QString& typed) { return QDir::current().absoluteFilePath(typed); }

// The engine check recognises its fixture with the program's own recogniser.
QCoro::Task<QString> recognizeScreenshots(QList<QString> paths) {
    // `paths` comes by value and `urls` is a named local, so both live in the coroutine frame
    // until recognition has finished.
    QList<QUrl> urls;
    for (const QString& path : paths) urls.append(QUrl::fromLocalFile(path));
    co_return co_await ScreenshotOCR::recognize(urls);
}

const QList<Entry>& table() {
    // Built on the first call and never changed afterwards, so the pointers that find() hands out
    // stay good while the process runs checks.
    static const QList<Entry> entries = {
        {Mode::Composer,
         [](const Context&) -> QCoro::Task<> {
             // The check runs synchronously; the co_return below makes the lambda a coroutine, so
             // anything thrown here is kept in the task and rethrown where the launcher awaits it.
             ComposerSelfCheck::run();
             co_return;
         },
         [](const Context&) {
             return u"PASS: Return send, Shift-Return newline, keypad Enter, repeat/disabled guard, marked-text protection."_s;
         }},
        {Mode::Refine, [](const Context& c) { return RefineSelfCheck::run(c.resources, pathArgument(c.argument(1)), c.args); },
         [](const Context&) { return u"PASS: refine sequence"_s; }},
        {Mode::NaturalLive, [](const Context& c) { return NaturalReplyLiveCheck::run(c.resources, pathArgument(c.argument(1))); },
         // The check prints its own sample notice.
         [](const Context&) { return QString(); }},
        // ---- fixture-endpoint checks: direct send, upgrade ----
        {Mode::DirectSend,
         // The check takes its arguments by value: no reference outlives this call.
         [](const Context& c) { return DirectSendSelfCheck::run(c.resources, c.argument(1), c.args); },
         [](const Context&) {
             return u"PASS: one-step send, duplicate prevention, attached input, answer saved; local fixture only."_s;
         }},
        {Mode::Upgrade,
         [](const Context& c) {
             // With `tandril --upgrade-check a b out` the switch is at position 1, so argument(3)
             // is args[4], "out", made absolute. The launcher's select() has already required 1 +
             // 3 < 5, so none of the three is missing.
             return UpgradeSelfCheck::run(c.resources, c.argument(1), c.argument(2),
                                          QDir::current().absoluteFilePath(c.argument(3)), c.args);
         },
         [](const Context& c) { return QString(u"PASS: upgrade "_s + c.argument(1)); }},
        // ---- end of fixture-endpoint checks ----
        {Mode::Persistence,
         [](const Context& context) -> QCoro::Task<> {
             // Open until the launcher's immediate exit after the PASS line:
             // the next launch judges what the edits themselves left on disk.
             static PersistenceSelfCheck::OpenStores open;
             // A local would be destroyed when this coroutine ends, before the PASS line is
             // printed. The static outlasts it, and the launcher leaves this mode through _exit,
             // which runs no static destructors.
             open = PersistenceSelfCheck::run(context.resources, context.argument(1), pathArgument(context.argument(2)));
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
             // Runs only if the usability check did not throw; the last item of the success line
             // stands for this one.
             AppStatusSelfCheck::run(context.resources);
             co_return;
         },
         [](const Context&) {
             return u"PASS: hidden evidence, disclosure boundaries, legacy masking, saved drafts, automatic storage, export privacy, local app-status routing."_s;
         }},
        {Mode::SelfCheck,
         [](const Context& context) -> QCoro::Task<> {
             const QString resources = context.resources;
             // Each await finishes before the next check starts, and the first exception skips the
             // rest.
             co_await EngineSelfCheck::run(resources, recognizeScreenshots);
             co_await CodexServiceSelfCheck::run();
             StoreSelfCheck::run(resources);
         },
         [](const Context&) {
             return u"PASS: model catalog, request/response, HTTP errors, OCR, persistence, deletion, export, isolated Codex handshake/account/model discovery."_s;
         }},
    };
    return entries;
}

}  // namespace

const Entry* find(Mode mode) {
    // Iterates by reference, so the address returned is that of the table's own entry and not of a
    // loop copy. Application, ImportArchive and CleanArchive have no row and give null; the
    // launcher handles those three without calling this.
    for (const Entry& e : table())
        if (e.mode == mode) return &e;
    return nullptr;
}

}  // namespace CheckModes
