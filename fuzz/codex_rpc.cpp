// The Codex runtime's side of the line-delimited JSON-RPC: its standard output
// framed into messages and routed to responses, server requests, the login
// and the running analysis turn. The service is never started; a turn and a
// login are made to wait as a running analysis would leave them.
// The first byte picks the chunk size the output arrives in.

#include "base/CoachError.h"
#include "fuzz/FuzzSupport.h"
#include "model/CodexServiceProbe.h"

#include <QCoreApplication>
#include <QDir>

#include <memory>

namespace {

QCoreApplication* app = nullptr;  // kept to the end: Qt holds on to argc
int appArgc = 1;
char appName[] = "fuzz_codex_rpc";
char* appArgv[] = {appName, nullptr};
QString home;

QCoro::Task<void> finish(QCoro::Task<QString> turn, bool* ended) {
    try {
        (void)co_await std::move(turn);
    } catch (const TandrilError&) {
    }
    *ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    app = new QCoreApplication(appArgc, appArgv);
    home = QDir::tempPath() + QStringLiteral("/tandril-fuzz-codex-home");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const qsizetype chunk = 1 + data[0] % 64;
    const QByteArray output = fuzz::bytes(data + 1, size - 1);

    bool ended = false;
    {
        auto service = std::make_unique<CodexService>(home);
        CodexServiceProbe::waitForTurn(*service, QStringLiteral("thr_1"), QStringLiteral("turn_1"));
        CodexServiceProbe::waitForLogin(*service, QStringLiteral("login_1"));
        CodexService* s = service.get();
        CodexServiceProbe::activePartial(*service) = [s](const QString&) {
            // A partial reply only ever reaches the turn that is running.
            FUZZ_CHECK(CodexServiceProbe::activeTurnID(*s) == QStringLiteral("turn_1"));
        };
        QCoro::Task<void> waiting =
            finish(CodexServiceProbe::awaitTurn(*service, QStringLiteral("turn_1"), QStringLiteral("thr_1")), &ended);
        for (qsizetype at = 0; at < output.size(); at += chunk) service->transport().read(output.mid(at, chunk));
        // Only the running turn is ever recorded as ended.
        for (auto it = CodexServiceProbe::completedTurns(*service).cbegin();
             it != CodexServiceProbe::completedTurns(*service).cend(); ++it)
            FUZZ_CHECK(it.key() == QStringLiteral("turn_1"));
        // Gone before the event loop runs, so nothing it queued (an account
        // refresh after a login) starts a runtime.
        service.reset();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    // Every wait ends: with the reply, a failure, or the service gone.
    FUZZ_CHECK(ended);
    return 0;
}
