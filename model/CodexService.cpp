#include "model/CodexService.h"

#include "records/Records.h"

#include <QDir>
#include <QStandardPaths>
#include <QUuid>

#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

CodexServiceSetup& sharedSetup() {
    static CodexServiceSetup setup;
    return setup;
}

// CODEX_HOME and HOME of the child.
std::pair<QString, QString> homes(const CodexServiceSetup& setup) {
    if (setup.runtimeHome) return {*setup.runtimeHome, *setup.runtimeHome};
    if (setup.throwAwayHomes) {
        const QString p = QDir::tempPath() + u"/tandril-codex-demo-"_s + json::uuidText(QUuid::createUuid());
        return {p + u"/CodexRuntime"_s, p};
    }
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/Tandril"_s;
    return {base + u"/CodexRuntime"_s, base + u"/CodexProcessHome"_s};
}

}  // namespace

CodexService::CodexService(CodexServiceSetup setup) : CodexService(homes(setup)) {}

CodexService::CodexService(std::pair<QString, QString> homes)
    : m_transport(std::move(homes.first), std::move(homes.second)), m_account(m_transport), m_turn(m_transport, m_account) {}

// Out of line: inlined into every includer, GCC 12 warns (wrongly) that the
// moved optional may be read uninitialised.
CodexService::CodexService(std::optional<QString> runtimeHome) : CodexService(CodexServiceSetup{std::move(runtimeHome), {}}) {}

CodexService& CodexService::shared() {
    // Kept for the whole run; nothing stops its child at quit (the child sees
    // its input close when the application ends).
    static CodexService* instance = new CodexService(sharedSetup());
    return *instance;
}

void CodexService::setSharedSetup(CodexServiceSetup setup) { sharedSetup() = std::move(setup); }
