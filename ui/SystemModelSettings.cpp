#include "ui/SystemModelSettings.h"

#include "model/CoachClient.h"
#include "model/CodexService.h"
#include "model/SecretStore.h"

#include <QDesktopServices>

CodexServiceAccount::CodexServiceAccount(CodexService& service, QObject* parent) : CodexAccount(parent), m_service(service) {
    for (auto signal : {&CodexService::isLoggedInChanged, &CodexService::isLoggingInChanged, &CodexService::statusChanged,
                        &CodexService::lastErrorChanged, &CodexService::loginURLChanged})
        connect(&m_service, signal, this, &CodexAccount::stateChanged);
    connect(&m_service, &CodexService::availableModelsChanged, this, &CodexAccount::availableModelsChanged);
}

bool CodexServiceAccount::isLoggedIn() const { return m_service.isLoggedIn(); }
bool CodexServiceAccount::isLoggingIn() const { return m_service.isLoggingIn(); }
QString CodexServiceAccount::status() const { return m_service.status(); }
std::optional<QString> CodexServiceAccount::lastError() const { return m_service.lastError(); }
QList<AvailableModel> CodexServiceAccount::availableModels() const { return m_service.availableModels(); }
QUrl CodexServiceAccount::loginURL() const { return m_service.loginURL(); }
bool CodexServiceAccount::runtimeAvailable() const { return CodexService::runtimeAvailable(); }

QCoro::Task<void> CodexServiceAccount::refreshAccount() { return m_service.refreshAccount(); }
QCoro::Task<void> CodexServiceAccount::startLogin() { return m_service.startLogin(); }
QCoro::Task<void> CodexServiceAccount::cancelLogin() { return m_service.cancelLogin(); }
QCoro::Task<void> CodexServiceAccount::logout() { return m_service.logout(); }

SystemModelSettings::SystemModelSettings(EngineSession session, CodexService* codex)
    : m_session(std::move(session)), m_account(codex ? *codex : CodexService::shared()) {}

QString SystemModelSettings::readKey(const QString& baseURL) { return SecretStore::read(baseURL); }

void SystemModelSettings::deleteKey(const QString& baseURL) { SecretStore::deleteKey(baseURL); }

QCoro::Task<QList<AvailableModel>> SystemModelSettings::models(ModelConfiguration configuration, QString apiKey) {
    return CoachClient::models(std::move(configuration), std::move(apiKey), m_session);
}

void SystemModelSettings::openInBrowser(const QUrl& url) { QDesktopServices::openUrl(url); }
