// The Codex runtime's side of the line-delimited JSON-RPC: its standard output
// framed into messages and routed to responses, server requests, the login
// and the running analysis turn. The service is never started; a turn and a
// login are made to wait as a running analysis would leave them.
// The first byte picks the chunk size the output arrives in.

#include "base/CoachError.h"
#include "fuzz/FuzzSupport.h"
#include "model/CodexService.h"

#include <QCoreApplication>
#include <QDir>

#include <memory>

// The tests' way into the turn state; this program has its own.
struct CodexServiceProbe {
    static void waitForTurn(CodexService& s, const QString& thread, const QString& turn) {
        s.m_activeThreadID = thread;
        s.m_activeTurnID = turn;
        s.m_isAnalyzing = true;
    }
    static void waitForLogin(CodexService& s, const QString& login) {
        s.m_activeLoginID = login;
        s.m_activeLoginEpoch = s.m_accountEpoch;
        s.m_isLoggingIn = true;
    }
    static PartialHandler& activePartial(CodexService& s) { return s.m_activePartial; }
    static const std::optional<QString>& activeTurnID(CodexService& s) { return s.m_activeTurnID; }
    static const QHash<QString, CodexTurnResult>& completedTurns(CodexService& s) { return s.m_completedTurns; }
    static QCoro::Task<QString> awaitTurn(CodexService& s, const QString& turn, const QString& thread) {
        return s.awaitTurn(turn, thread);
    }
};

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
        for (qsizetype at = 0; at < output.size(); at += chunk) service->read(output.mid(at, chunk));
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
