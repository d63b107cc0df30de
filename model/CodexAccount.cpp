/*
 * Tracks one ChatGPT sign-in held by the Codex runtime and publishes it as change-notified state.
 * Requests are coroutines over the shared transport; after a suspension they check their lifetime
 * guard before touching members, since the object may be gone by then. An epoch counter separates
 * current answers from stale ones: it rises when the runtime stops and on sign-out, and an account
 * read or model list begun under an older number is dropped. A login spans two steps: a request
 * yields an id and a page, and a later notification with that id ends it and triggers an account
 * refresh.
 */
#include "model/CodexAccount.h"

#include "base/CoachError.h"
#include "model/CodexProtocol.h"
#include "model/CodexTransport.h"

#include <QDesktopServices>
#include <QSet>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kSignedIn = u"已登录 ChatGPT"_s;
const QString kSignedOut = u"尚未登录"_s;

}  // namespace

CodexAccount::CodexAccount(CodexTransport& transport, QObject* parent)
    : QObject(parent), m_transport(transport), m_status(kSignedOut) {
    m_openBrowser = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    connect(&m_transport, &CodexTransport::notified, this, &CodexAccount::notified);
    // A stopped runtime forgets its logins: what it answered before is stale.
    connect(&m_transport, &CodexTransport::stopping, this, [this] { ++m_accountEpoch; });
}

void CodexAccount::notified(const QString& method, const QJsonObject& params) {
    if (method == codex::notification::loginCompleted) loginCompleted(params);
}

// The setters store first and then signal, so a slot that reads the getter sees the new value; an
// unchanged value emits nothing.
void CodexAccount::setLoggedIn(bool v) {
    if (m_isLoggedIn == v) return;
    m_isLoggedIn = v;
    Q_EMIT isLoggedInChanged();
}

void CodexAccount::setLoggingIn(bool v) {
    if (m_isLoggingIn == v) return;
    m_isLoggingIn = v;
    Q_EMIT isLoggingInChanged();
}

void CodexAccount::setStatus(const QString& v) {
    if (m_status == v) return;
    m_status = v;
    Q_EMIT statusChanged();
}

// An absent error and an empty one compare as different here, so going from one to the other
// signals although lastErrorText() gives the same text.
void CodexAccount::setLastError(const std::optional<QString>& v) {
    if (m_lastError == v) return;
    m_lastError = v;
    Q_EMIT lastErrorChanged();
}

void CodexAccount::setAvailableModels(const QList<AvailableModel>& v) {
    if (m_availableModels == v) return;
    m_availableModels = v;
    Q_EMIT availableModelsChanged();
}

void CodexAccount::setLoginURL(const std::optional<QUrl>& v) {
    if (m_loginURL == v) return;
    m_loginURL = v;
    Q_EMIT loginURLChanged();
}

QCoro::Task<void> CodexAccount::refreshAccount() { return m_lifetime.run(this, &CodexAccount::refreshAccount); }

QCoro::Task<void> CodexAccount::refreshAccount(LifetimeGuard<CodexAccount> self) {
    // The epoch is noted once the runtime runs: a failed handshake shuts the
    // service down (raising the epoch), and its failure must still be shown.
    std::optional<qint64> epoch;
    std::optional<QString> failure;
    try {
        co_await m_transport.startIfNeeded();
        if (!self) co_return;
        epoch = m_accountEpoch;
        const QJsonObject result = co_await m_transport.request(codex::accountRead());
        // A sign-out or runtime stop during the request raised the epoch, say from 3 to 4; this
        // answer from epoch 3 must not bring the old account back.
        if (!self || m_accountEpoch != *epoch) co_return;
        const bool signedIn = codex::isChatGPTAccount(result);
        setLoggedIn(signedIn);
        setStatus(signedIn ? kSignedIn : kSignedOut);
        setLastError(std::nullopt);
        if (signedIn) {
            // Awaited inside the try, so a failed model list reaches the same handler and ends
            // with the account shown as signed out.
            co_await refreshModels(*epoch);
        } else {
            setAvailableModels({});
        }
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!failure || !self) co_return;
    // No epoch means the runtime never started, and that failure is shown. With one, a failure
    // from an older epoch is dropped like an old answer.
    if (epoch && m_accountEpoch != *epoch) co_return;
    setLoggedIn(false);
    setAvailableModels({});
    setStatus(CodexTransport::runtimeAvailable() ? u"无法读取登录状态"_s : u"未找到 Codex 运行环境"_s);
    setLastError(failure);
}

QCoro::Task<void> CodexAccount::refreshModels(qint64 epoch) { return m_lifetime.run(this, &CodexAccount::refreshModels, epoch); }

QCoro::Task<void> CodexAccount::refreshModels(LifetimeGuard<CodexAccount> self, qint64 epoch) {
    QList<AvailableModel> rows;
    std::optional<QString> cursor;
    // Follows the cursor page by page and publishes only after the last one, so views don't see a
    // partial list; an exception leaves the previous list to the caller.
    for (;;) {
        const QJsonObject result = co_await m_transport.request(codex::modelList(100, cursor));
        if (!self) co_return;
        codex::ModelPage page = codex::modelPage(result);
        rows.append(page.models);
        if (!page.nextCursor) break;
        cursor = std::move(page.nextCursor);
    }
    if (m_accountEpoch != epoch) co_return;
    QList<AvailableModel> unique;
    QSet<QString> seen;
    // Keeps the first row for each id in the order received: ids a, b, a become a, b with the
    // first a's name.
    for (const AvailableModel& m : rows) {
        if (seen.contains(m.id)) continue;
        seen.insert(m.id);
        unique.append(m);
    }
    setAvailableModels(unique);
}

QCoro::Task<void> CodexAccount::startLogin() { return m_lifetime.run(this, &CodexAccount::startLogin); }

QCoro::Task<void> CodexAccount::startLogin(LifetimeGuard<CodexAccount> self) {
    if (m_isLoggingIn) co_return;
    std::optional<QString> failure;
    try {
        co_await m_transport.startIfNeeded();
        if (!self) co_return;
        const QJsonObject result = co_await m_transport.request(codex::loginStart());
        if (!self) co_return;
        const codex::LoginStarted started = codex::loginStarted(result);
        // Without the id the completion couldn't be matched, and without the page there is nothing
        // to open; the throw joins transport failures in the handler below.
        if (!started.loginID || !started.page) throw CoachError(u"Codex 未返回可用的登录地址"_s);
        m_activeLoginID = started.loginID;
        // Ties the login to the current epoch, so a completion that comes after a stop or sign-out
        // is ignored.
        m_activeLoginEpoch = m_accountEpoch;
        setLoginURL(started.page);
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

bool CodexAccount::openLoginPage() {
    // The opener can be set to an empty function, and calling that would throw.
    if (!m_loginURL || !m_openBrowser) return false;
    return m_openBrowser(*m_loginURL);
}

void CodexAccount::loginCompleted(const QJsonObject& params) {
    if (codex::textMember(params, u"loginId") != m_activeLoginID) return;
    // A notification without an id equals an absent active id and passes the check above; the
    // missing epoch stops it here.
    if (!m_activeLoginEpoch || *m_activeLoginEpoch != m_accountEpoch) return;
    setLoggingIn(false);
    setLoginURL(std::nullopt);
    m_activeLoginID.reset();
    m_activeLoginEpoch.reset();
    const QJsonValue success = params.value(u"success"_s);
    if (success.isBool() && success.toBool()) {
        // Deferred to the event loop so the refresh starts after this notification is handled;
        // with this object as context, the timer is dropped if the object goes first.
        QTimer::singleShot(0, this, [this] { refreshAccount(); });
    } else {
        setLastError(u"登录未完成，请重试"_s);
        setStatus(u"登录未完成"_s);
    }
}

QCoro::Task<void> CodexAccount::cancelLogin() { return m_lifetime.run(this, &CodexAccount::cancelLogin); }

QCoro::Task<void> CodexAccount::cancelLogin(LifetimeGuard<CodexAccount> self) {
    if (!m_activeLoginID) co_return;
    const QString loginID = *m_activeLoginID;
    try {
        // Sent without starting the runtime: a login only waits in a running one.
        co_await m_transport.request(codex::loginCancel(loginID));
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    // Reached whether the request succeeded or threw, so the waiting login ends locally either
    // way.
    m_activeLoginID.reset();
    m_activeLoginEpoch.reset();
    setLoginURL(std::nullopt);
    setLoggingIn(false);
    setStatus(m_isLoggedIn ? kSignedIn : kSignedOut);
}

QCoro::Task<void> CodexAccount::logout() { return m_lifetime.run(this, &CodexAccount::logout); }

QCoro::Task<void> CodexAccount::logout(LifetimeGuard<CodexAccount> self) {
    co_await cancelLogin();
    if (!self) co_return;
    // Raised before the first request below, so a refresh already under way can't restore the
    // account while the runtime signs out.
    ++m_accountEpoch;
    m_activeLoginID.reset();
    setLoginURL(std::nullopt);
    setAvailableModels({});
    setLoggedIn(false);
    std::optional<QString> failure;
    try {
        co_await m_transport.startIfNeeded();
        if (!self) co_return;
        co_await m_transport.request(codex::logout());
        if (!self) co_return;
        const QJsonObject result = co_await m_transport.request(codex::accountRead());
        if (!self) co_return;
        // The logout reply alone isn't taken as proof: the account is read again and must be
        // absent. On failure the local state stays signed out and only status and error tell of
        // it.
        if (!codex::hasNoAccount(result)) throw CoachError(u"Codex 尚未确认退出登录"_s);
        setStatus(u"已退出登录"_s);
        setLastError(std::nullopt);
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!failure || !self) co_return;
    setStatus(u"退出登录未确认"_s);
    setLastError(failure);
}
