#pragma once

// An in-memory keychain for tests. A FakeSecretBackend::Installed puts one in
// place for its lifetime and restores the system keychain afterwards. Its
// calls may come from the store's key probe on a worker too.

#include "model/SecretStore.h"

#include <QHash>
#include <QSet>

#include <memory>
#include <mutex>
#include <optional>

class FakeSecretBackend : public SecretBackend {
public:
    // account -> item data, exactly as stored.
    QHash<QString, QByteArray> items;
    // When set, every call answers with this instead (a status to simulate).
    std::optional<Result> forced;
    // Accounts whose item exists but could be read only after asking the user.
    QSet<QString> needsPermission;
    int calls = 0;

    Result store(const QString& account, const QByteArray& data) override {
        const std::lock_guard locked(m_lock);
        ++calls;
        if (forced) return *forced;
        items.insert(account, data);
        return {Status::Success, 0, {}};
    }
    Result lookup(const QString& account) override {
        const std::lock_guard locked(m_lock);
        ++calls;
        if (forced) return *forced;
        const auto it = items.constFind(account);
        if (it == items.constEnd()) return {Status::NotFound, 0, {}};
        return {Status::Success, 0, *it};
    }
    Result probe(const QString& account) override {
        const std::lock_guard locked(m_lock);
        ++calls;
        if (forced) return *forced;
        if (!items.contains(account)) return {Status::NotFound, 0, {}};
        if (needsPermission.contains(account)) return {Status::Failed, 0, {}};
        return {Status::Success, 0, {}};
    }
    Result remove(const QString& account) override {
        const std::lock_guard locked(m_lock);
        ++calls;
        if (forced) return *forced;
        return {items.remove(account) ? Status::Success : Status::NotFound, 0, {}};
    }

    struct Installed {
        std::shared_ptr<FakeSecretBackend> fake = std::make_shared<FakeSecretBackend>();
        Installed() { SecretStore::setBackend(fake); }
        ~Installed() { SecretStore::setBackend(nullptr); }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
        FakeSecretBackend* operator->() const { return fake.get(); }
    };

private:
    std::mutex m_lock;
};
