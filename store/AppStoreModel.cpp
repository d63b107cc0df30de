// The active model settings and the one-line model status.

#include "store/AppStore.h"

#include "base/CoachError.h"
#include "base/ServiceAddress.h"
#include "base/TextRules.h"

#include <QSettings>
#include <QUrl>

#include <cerrno>

using namespace Qt::Literals::StringLiterals;

void AppStore::saveConfiguration(const ModelConfiguration& configuration, const QString& apiKey) {
    if (configuration.provider == ModelProvider::Codex) {
        if (text::trimmed(configuration.model).isEmpty()) throw CoachError(u"请先刷新并选择一个 Codex 模型"_s);
        if (!m_services.codex || !m_services.codex->runtimeAvailable()) throw CoachError(u"这台电脑尚未找到官方 Codex 运行时"_s);
    } else {
        if (!m_services.http) throw CoachError(HttpModelService::notConnectedText);
        m_services.http->checkEndpoint(configuration);
        if (!apiKey.isEmpty()) m_services.http->saveKey(apiKey, configuration.baseURL);
    }
    // QSettings keeps the first error it meets for good: a fresh one over the
    // same file tells whether this save reaches the disk.
    if (m_preferences->status() != QSettings::NoError)
        m_preferences = std::make_shared<QSettings>(m_preferences->fileName(), m_preferences->format());
    m_preferences->setValue(u"modelConfiguration"_s, QString::fromUtf8(json::compact(json::toJson(configuration))));
    m_preferences->sync();
    // Kept in memory only, the setting would be gone at the next start.
    if (m_preferences->status() == QSettings::AccessError) throw FileError(EIO, m_preferences->fileName());
    setConfiguration(configuration);
    cancelPreparation();
    refreshModelStatus();  // not awaited
    setNotice(u"模型设置已保存。回车或点击生成建议即可发送。"_s);
}

QCoro::Task<void> AppStore::refreshModelStatus() { return m_lifetime.run(this, &AppStore::refreshModelStatus); }

QCoro::Task<void> AppStore::refreshModelStatus(LifetimeGuard<AppStore> self) {
    const quint64 request = ++m_statusRequests;
    const ModelConfiguration asked = m_configuration;
    // A late result stands unless the settings it was asked for have been
    // replaced (their own refresh tells), or the line already shows what a
    // later request learnt.
    auto show = [&](quint64 asOf, const QString& text) {
        if (m_configuration != asked || asOf < m_statusShownAsOf) return;
        m_statusShownAsOf = asOf;
        setModelStatusText(text);
    };
    try {
        if (m_configuration.provider == ModelProvider::Codex) {
            const std::shared_ptr<CodexModelService> codex = m_services.codex;
            if (codex) co_await codex->refreshAccount();
            if (!self) co_return;
            // Read now, the account is as the service last heard of it: newer
            // than anything a request still on its way has shown, whichever
            // of two overlapping reads the runtime answered last.
            show(m_statusRequests,
                 codex && codex->isLoggedIn() ? u"已登录 · "_s + m_configuration.model : u"尚未登录 ChatGPT · 点此连接模型"_s);
        } else if (std::optional<QString> local = localServerStatus()) {
            show(request, *local);
        } else if (const std::shared_ptr<HttpModelService> http = m_services.http) {
            // Off this thread: at start-up the keychain's answer would hold the window back.
            const bool hasKey = co_await http->hasKeyInBackground(m_configuration.baseURL);
            if (!self) co_return;
            // The keychain as it was when asked: a later request's answer wins.
            show(request, hasKey ? u"密钥已配置 · "_s + m_configuration.model : u"尚未连接模型 · 请先设置"_s);
        } else {
            show(request, u"尚未连接模型 · 请先设置"_s);
        }
    } catch (...) {
        // The status keeps its last text.
    }
}

std::optional<QString> AppStore::localServerStatus() const {
    if (!isLocalServer()) return std::nullopt;
    return u"本地服务 · "_s + m_configuration.model + u"（尚未验证响应）";
}

std::optional<QString> AppStore::statusKnownAtStart(bool configurationSaved) const {
    if (std::optional<QString> local = localServerStatus()) return local;
    if (m_configuration.provider == ModelProvider::Codex) return std::nullopt;
    // Keys are stored only beside a saved configuration: with none saved (or
    // no HTTP engine) the keychain would say what is already known. It is
    // still asked, for a key a removed settings file left behind.
    if (!configurationSaved || !m_services.http) return u"尚未连接模型 · 请先设置"_s;
    return std::nullopt;
}

QString AppStore::serverName() const {
    if (m_configuration.provider == ModelProvider::Codex) return u"OpenAI · ChatGPT 账号"_s;
    const QUrl url(m_configuration.baseURL, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return u"未设置模型服务"_s;
    return url.host();
}

bool AppStore::isLocalServer() const {
    if (m_configuration.provider == ModelProvider::Codex) return false;
    const QUrl url(m_configuration.baseURL, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    // As typed, like the HTTP engine: an address Qt rewrites into a loopback
    // one is not sent to as loopback, so it needs its key like any other.
    return ServiceAddress::isLoopbackHost(ServiceAddress::typedHost(m_configuration.baseURL));
}
