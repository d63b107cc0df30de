#include "model/SecretStore.h"

#include "base/CoachError.h"
#include "base/TextRules.h"
#include "model/KeychainModule.h"

#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace {

// The start-up probe asks from a worker while a test may install another
// keychain: each call takes its own reference under the lock.
std::mutex& backendLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<SecretBackend>& installedBackend() {
    static std::shared_ptr<SecretBackend> backend;
    return backend;
}

QString withCode(const QString& prefix, int code) { return prefix % QString::number(code) % u"）"_s; }

}  // namespace

void SecretStore::setBackend(std::shared_ptr<SecretBackend> backend) {
    const std::lock_guard locked(backendLock());
    installedBackend().swap(backend);
    // The one replaced is released after the lock, by whoever holds it last.
}

std::shared_ptr<SecretBackend> SecretStore::backend() {
    const std::lock_guard locked(backendLock());
    auto& backend = installedBackend();
    // The module loads here, on the first call, under the lock: once.
    if (!backend) backend = keychain::systemBackend();
    return backend;
}

void SecretStore::save(const QString& key, const QString& account) {
    if (key.isEmpty()) throw CoachError(u"密钥不能为空"_s);
    const auto result = backend()->store(account, key.toUtf8());
    if (result.status != SecretBackend::Status::Success) throw CoachError(withCode(u"保存密钥失败（钥匙串错误 "_s, result.code));
}

QString SecretStore::read(const QString& account) {
    const auto result = backend()->lookup(account);
    switch (result.status) {
        case SecretBackend::Status::NotFound:
        case SecretBackend::Status::Unavailable:
            return QString();
        case SecretBackend::Status::Success:
            if (auto text = text::decodeUtf8(result.data); text && !text->isEmpty()) return *text;
            break;
        case SecretBackend::Status::Failed:
            break;
    }
    throw CoachError(u"无法读取已保存的密钥"_s);
}

bool SecretStore::hasKey(const QString& account) {
    try {
        return backend()->probe(account).status == SecretBackend::Status::Success;
    } catch (...) {
        return false;
    }
}

void SecretStore::deleteKey(const QString& account) {
    const auto result = backend()->remove(account);
    if (result.status == SecretBackend::Status::Success || result.status == SecretBackend::Status::NotFound) return;
    throw CoachError(withCode(u"删除密钥失败（钥匙串错误 "_s, result.code));
}
