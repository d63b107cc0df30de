#pragma once

// API keys of chat-completions services, one keychain item per service
// address. The keychain is the only place key material lives; it is never
// logged, printed, or written anywhere else.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

// The keychain underneath SecretStore. Tests install an in-memory one.
class SecretBackend {
public:
    enum class Status {
        Success,
        NotFound,
        // No keychain service answers at all (no session bus, nobody owns the
        // service name): nothing can have been saved.
        Unavailable,
        // Any other failure; `code` says which.
        Failed,
    };
    struct Result {
        Status status = Status::Failed;
        int code = 0;     // the platform's error code for Unavailable and Failed
        QByteArray data;  // the item's data, for a successful lookup only
    };

    virtual ~SecretBackend();

    // Replaces the data of the account's item, or adds the item.
    virtual Result store(const QString& account, const QByteArray& data) = 0;
    // The item's data. An item that exists but cannot be read without a
    // prompt (a locked collection) is a failure, never NotFound.
    virtual Result lookup(const QString& account) = 0;
    // Success only when the item exists and can be read without asking the
    // user; never shows a prompt and returns no data.
    virtual Result probe(const QString& account) = 0;
    // Removes the account's items; NotFound when there were none. An item
    // that cannot be removed without a prompt is a failure, and nothing is
    // removed then.
    virtual Result remove(const QString& account) = 0;
};

// The Secret Service over libsecret: schema "com.tandril.relationship-coach",
// attributes service + account, the default collection. Reading, probing
// and removing never unlock a collection, so they wait for no prompt; a
// locked item fails with SECRET_ERROR_IS_LOCKED. Every call ends within the time limit; one that
// does not fails with G_IO_ERROR_TIMED_OUT.
class LibsecretBackend : public SecretBackend {
public:
    explicit LibsecretBackend(std::chrono::milliseconds timeLimit = std::chrono::seconds(5)) : m_timeLimit(timeLimit) {}

    Result store(const QString& account, const QByteArray& data) override;
    Result lookup(const QString& account) override;
    Result probe(const QString& account) override;
    Result remove(const QString& account) override;

private:
    std::chrono::milliseconds m_timeLimit;
};

// All operations are synchronous, for the main thread, and bounded in time by
// the backend. `save`, `read` and `deleteKey` throw CoachError.
class SecretStore {
public:
    static inline const QString service = QStringLiteral("com.tandril.relationship-coach");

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

    // Installs the keychain to use; null restores the system one.
    static void setBackend(std::shared_ptr<SecretBackend> backend);
    static std::shared_ptr<SecretBackend> backend();
};
