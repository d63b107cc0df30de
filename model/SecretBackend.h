#pragma once

#include <QByteArray>
#include <QString>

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
    // The service attribute of every item.
    static constexpr const char* service = "com.tandril.relationship-coach";

    struct Result {
        Status status = Status::Failed;
        int code = 0;     // the platform's error code for Unavailable and Failed
        QByteArray data;  // the item's data, for a successful lookup only
    };

    // Inline: the keychain module, which has none of the model, derives from it.
    virtual ~SecretBackend() = default;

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
