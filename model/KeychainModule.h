#pragma once

// libsecret brings GIO, GObject and their libraries with it. It lives in a
// module of its own, loaded on the first keychain call, so that the window
// starts without them.

#include "model/SecretBackend.h"

#include <chrono>
#include <memory>

namespace keychain {

struct ModuleTable {
    int version;
    // The Secret Service; every call ends within the time limit.
    SecretBackend* (*makeBackend)(std::chrono::milliseconds timeLimit);
};

constexpr int moduleVersion = 1;
constexpr std::chrono::milliseconds defaultTimeLimit = std::chrono::seconds(5);

// The module, loaded on the first call; null when it cannot be loaded.
const ModuleTable* module();

// The module's keychain; without a module, one that answers Unavailable to
// every call, as a desktop without a keychain service does.
std::shared_ptr<SecretBackend> systemBackend(const ModuleTable* module = keychain::module(),
                                             std::chrono::milliseconds timeLimit = defaultTimeLimit);

}  // namespace keychain

extern "C" const keychain::ModuleTable* tandril_keychain_module();
