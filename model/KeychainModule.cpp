/*
 * Chooses the secret store that callers use: the backend made by the loadable module, or a local
 * one that answers Unavailable to each call.
 */
#include "model/KeychainModule.h"

#include "model/Modules.h"

namespace keychain {

namespace {

class NoKeychain final : public SecretBackend {
public:
    Result store(const QString&, const QByteArray&) override { return unavailable(); }
    Result lookup(const QString&) override { return unavailable(); }
    Result probe(const QString&) override { return unavailable(); }
    Result remove(const QString&) override { return unavailable(); }

private:
    static Result unavailable() { return {Status::Unavailable, 0, {}}; }
};

}  // namespace

const ModuleTable* module() {
    // Initialised once, so a failed load or a version mismatch stays null for the rest of the run
    // and is not tried again.
    static const ModuleTable* const table =
        modules::table<ModuleTable>("libtandril-keychain.so", "tandril_keychain_module", moduleVersion);
    return table;
}

std::shared_ptr<SecretBackend> systemBackend(const ModuleTable* module, std::chrono::milliseconds timeLimit) {
    // A null module and a factory that returns null both end at NoKeychain. The shared pointer
    // takes ownership of the raw backend.
    if (module)
        if (SecretBackend* backend = module->makeBackend(timeLimit)) return std::shared_ptr<SecretBackend>(backend);
    return std::make_shared<NoKeychain>();
}

}  // namespace keychain
