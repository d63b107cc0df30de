#pragma once

// The Codex engine: the runtime's transport, the account on it and the
// analysis turn, made together over one pair of home folders. The
// application uses one shared instance for the whole run; some check modes
// make private ones.

#include "model/CodexAccount.h"
#include "model/CodexTransport.h"
#include "model/CodexTurn.h"

#include <QString>

#include <optional>
#include <utility>

// How a service finds its homes. With a runtime home, that one folder is both
// CODEX_HOME and HOME of the child. Without one, the user's own folders under
// the storage folder, or with throwAwayHomes (a demonstration or self-check
// run) a fresh folder under the temporary folder.
struct CodexServiceSetup {
    std::optional<QString> runtimeHome;
    bool throwAwayHomes = false;
};

class CodexService {
public:
    // Nothing is created on disk here.
    explicit CodexService(CodexServiceSetup setup);
    explicit CodexService(std::optional<QString> runtimeHome = std::nullopt);
    CodexService(const CodexService&) = delete;
    CodexService& operator=(const CodexService&) = delete;

    // The instance of the application run, made on first use with the setup
    // given before (the launcher gives it from the command line).
    static CodexService& shared();
    static void setSharedSetup(CodexServiceSetup setup);

    CodexTransport& transport() { return m_transport; }
    CodexAccount& account() { return m_account; }
    const CodexAccount& account() const { return m_account; }
    CodexTurn& turn() { return m_turn; }

private:
    explicit CodexService(std::pair<QString, QString> homes);

    // In this order: the turn goes first, the transport (failing what still
    // waits on the runtime) last.
    CodexTransport m_transport;
    CodexAccount m_account;
    CodexTurn m_turn;
};
