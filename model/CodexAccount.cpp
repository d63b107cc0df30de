// The ChatGPT account as the Codex runtime reports it: sign-in, sign-out and
// the account's models. Nothing here throws; failures are published.

#include "base/CoachError.h"
#include "model/CodexService.h"

#include <QJsonArray>
#include <QSet>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kSignedIn = u"已登录 ChatGPT"_s;
const QString kSignedOut = u"尚未登录"_s;

QJsonObject accountReadParams() { return QJsonObject{{u"refreshToken"_s, false}}; }

// The login page is opened in the browser, so only web addresses pass.
std::optional<QUrl> loginPage(const QJsonValue& v) {
    if (!v.isString()) return std::nullopt;
    const QUrl url(v.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != u"https"_s && scheme != u"http"_s) return std::nullopt;
    return url;
}

}  // namespace

void CodexService::setLoggedIn(bool v) {
    if (m_isLoggedIn == v) return;
    m_isLoggedIn = v;
    Q_EMIT isLoggedInChanged();
}

void CodexService::setLoggingIn(bool v) {
    if (m_isLoggingIn == v) return;
    m_isLoggingIn = v;
    Q_EMIT isLoggingInChanged();
}

void CodexService::setStatus(const QString& v) {
    if (m_status == v) return;
    m_status = v;
    Q_EMIT statusChanged();
}

void CodexService::setLastError(const std::optional<QString>& v) {
    if (m_lastError == v) return;
    m_lastError = v;
    Q_EMIT lastErrorChanged();
}

void CodexService::setAvailableModels(const QList<AvailableModel>& v) {
    if (m_availableModels == v) return;
    m_availableModels = v;
    Q_EMIT availableModelsChanged();
}

void CodexService::setLoginURL(const std::optional<QUrl>& v) {
    if (m_loginURL == v) return;
    m_loginURL = v;
    Q_EMIT loginURLChanged();
}

QCoro::Task<void> CodexService::refreshAccount() { return m_lifetime.run(this, &CodexService::refreshAccount); }

QCoro::Task<void> CodexService::refreshAccount(LifetimeGuard<CodexService> self) {
    // The epoch is noted once the runtime runs: a failed handshake shuts the
    // service down (raising the epoch), and its failure must still be shown.
    std::optional<qint64> epoch;
    std::optional<QString> failure;
    try {
        co_await startIfNeeded();
        if (!self) co_return;
        epoch = m_accountEpoch;
        const QJsonObject result = co_await request(u"account/read"_s, accountReadParams());
        if (!self || m_accountEpoch != *epoch) co_return;
        const QJsonValue account = result.value(u"account"_s);
        const QJsonValue type = account.toObject().value(u"type"_s);
        const bool signedIn = account.isObject() && type.isString() && type.toString() == u"chatgpt"_s;
        setLoggedIn(signedIn);
        setStatus(signedIn ? kSignedIn : kSignedOut);
        setLastError(std::nullopt);
        if (signedIn) {
            co_await refreshModels(*epoch);
        } else {
            setAvailableModels({});
        }
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!failure || !self) co_return;
    if (epoch && m_accountEpoch != *epoch) co_return;
    setLoggedIn(false);
    setAvailableModels({});
    setStatus(runtimeAvailable() ? u"无法读取登录状态"_s : u"未找到 Codex 运行环境"_s);
    setLastError(failure);
}

QCoro::Task<void> CodexService::refreshModels(qint64 epoch) { return m_lifetime.run(this, &CodexService::refreshModels, epoch); }

QCoro::Task<void> CodexService::refreshModels(LifetimeGuard<CodexService> self, qint64 epoch) {
    QList<AvailableModel> rows;
    std::optional<QString> cursor;
    for (;;) {
        QJsonObject params{{u"includeHidden"_s, false}, {u"limit"_s, 100}};
        if (cursor) params.insert(u"cursor"_s, *cursor);
        const QJsonObject result = co_await request(u"model/list"_s, params);
        if (!self) co_return;
        const QJsonValue data = result.value(u"data"_s);
        if (data.isArray()) {
            const QJsonArray list = data.toArray();
            bool allObjects = true;
            for (const QJsonValue& row : list) allObjects = allObjects && row.isObject();
            if (allObjects) {
                for (const QJsonValue& row : list) {
                    const QJsonValue model = row.toObject().value(u"model"_s);
                    const QJsonValue title = row.toObject().value(u"displayName"_s);
                    if (model.isString() && title.isString()) rows.append({model.toString(), title.toString()});
                }
            }
        }
        const QJsonValue next = result.value(u"nextCursor"_s);
        if (!next.isString()) break;
        cursor = next.toString();
    }
    if (m_accountEpoch != epoch) co_return;
    QList<AvailableModel> unique;
    QSet<QString> seen;
    for (const AvailableModel& m : rows) {
        if (seen.contains(m.id)) continue;
        seen.insert(m.id);
        unique.append(m);
    }
    setAvailableModels(unique);
}

QCoro::Task<void> CodexService::startLogin() { return m_lifetime.run(this, &CodexService::startLogin); }

QCoro::Task<void> CodexService::startLogin(LifetimeGuard<CodexService> self) {
    if (m_isLoggingIn) co_return;
    std::optional<QString> failure;
    try {
        co_await startIfNeeded();
        if (!self) co_return;
        const QJsonObject params{{u"type"_s, u"chatgpt"_s}, {u"appBrand"_s, u"chatgpt"_s}};
        const QJsonObject result = co_await request(u"account/login/start"_s, params);
        if (!self) co_return;
        const QJsonValue loginID = result.value(u"loginId"_s);
        const auto page = loginPage(result.value(u"authUrl"_s));
        if (!loginID.isString() || !page) throw CoachError(u"Codex 未返回可用的登录地址"_s);
        m_activeLoginID = loginID.toString();
        m_activeLoginEpoch = m_accountEpoch;
        setLoginURL(page);
        setLoggingIn(true);
        setStatus(u"等待完成 ChatGPT 登录"_s);
        setLastError(std::nullopt);
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!failure || !self) co_return;
    setLoggingIn(false);
    setLoginURL(std::nullopt);
    setLastError(failure);
    setStatus(u"无法开始登录"_s);
}

bool CodexService::openLoginPage() {
    if (!m_loginURL || !m_openBrowser) return false;
    return m_openBrowser(*m_loginURL);
}

void CodexService::loginCompleted(const QJsonObject& params) {
    const QJsonValue id = params.value(u"loginId"_s);
    const std::optional<QString> loginID = id.isString() ? std::optional<QString>(id.toString()) : std::nullopt;
    if (loginID != m_activeLoginID) return;
    if (!m_activeLoginEpoch || *m_activeLoginEpoch != m_accountEpoch) return;
    setLoggingIn(false);
    setLoginURL(std::nullopt);
    m_activeLoginID.reset();
    m_activeLoginEpoch.reset();
    const QJsonValue success = params.value(u"success"_s);
    if (success.isBool() && success.toBool()) {
        QTimer::singleShot(0, this, [this] { refreshAccount(); });
    } else {
        setLastError(u"登录未完成，请重试"_s);
        setStatus(u"登录未完成"_s);
    }
}

QCoro::Task<void> CodexService::cancelLogin() { return m_lifetime.run(this, &CodexService::cancelLogin); }

QCoro::Task<void> CodexService::cancelLogin(LifetimeGuard<CodexService> self) {
    if (!m_activeLoginID) co_return;
    const QString loginID = *m_activeLoginID;
    try {
        // Sent without starting the runtime: a login only waits in a running one.
        const QJsonObject params{{u"loginId"_s, loginID}};
        co_await request(u"account/login/cancel"_s, params);
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    m_activeLoginID.reset();
    m_activeLoginEpoch.reset();
    setLoginURL(std::nullopt);
    setLoggingIn(false);
    setStatus(m_isLoggedIn ? kSignedIn : kSignedOut);
}

QCoro::Task<void> CodexService::logout() { return m_lifetime.run(this, &CodexService::logout); }

QCoro::Task<void> CodexService::logout(LifetimeGuard<CodexService> self) {
    co_await cancelLogin();
    if (!self) co_return;
    ++m_accountEpoch;
    m_activeLoginID.reset();
    setLoginURL(std::nullopt);
    setAvailableModels({});
    setLoggedIn(false);
    std::optional<QString> failure;
    try {
        co_await startIfNeeded();
        if (!self) co_return;
        co_await request(u"account/logout"_s, QJsonObject());
        if (!self) co_return;
        const QJsonObject result = co_await request(u"account/read"_s, accountReadParams());
        if (!self) co_return;
        if (result.contains(u"account"_s) && !result.value(u"account"_s).isNull()) throw CoachError(u"Codex 尚未确认退出登录"_s);
        setStatus(u"已退出登录"_s);
        setLastError(std::nullopt);
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!failure || !self) co_return;
    setStatus(u"退出登录未确认"_s);
    setLastError(failure);
}
