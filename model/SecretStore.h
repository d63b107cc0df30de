#pragma once

// API keys of chat-completions services, one keychain item per service
// address. The keychain is the only place key material lives; it is never
// logged, printed, or written anywhere else.

#include "model/SecretBackend.h"

#include <QString>

#include <memory>

// All operations are synchronous and bounded in time by the backend, on any
// thread. `save`, `read` and `deleteKey` throw CoachError.
class SecretStore {
public:
    static inline const QString service = QString::fromLatin1(SecretBackend::service);

    // Stores the key for the account (the service address exactly as given),
    // replacing an existing one. An empty key is refused untouched.
    static void save(const QString& key, const QString& account);
    // The stored key, or the empty text when the account has none or no
    // keychain service answers.
    static QString read(const QString& account);
    // Whether a key exists that can be read without asking the user. Never
    // throws, never prompts.
    static bool hasKey(const QString& account);
    // Removes the account's key; a missing key is no error.
    static void deleteKey(const QString& account);

    // Installs the keychain to use; null restores the system one. Any thread.
    static void setBackend(std::shared_ptr<SecretBackend> backend);
    static std::shared_ptr<SecretBackend> backend();
};
