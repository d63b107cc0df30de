#pragma once

// The settings sheet's services as the application runs them: the keychain
// through SecretStore, model lists through CoachClient, the account of a
// CodexService and the desktop's browser.

#include "ui/ModelSettingsServices.h"

#include "model/EngineSession.h"

class CodexService;

// A CodexService seen as the sheet's account.
class CodexServiceAccount final : public CodexAccount {
    Q_OBJECT

public:
    explicit CodexServiceAccount(CodexService& service, QObject* parent = nullptr);

    bool isLoggedIn() const override;
    bool isLoggingIn() const override;
    QString status() const override;
    std::optional<QString> lastError() const override;
    QList<AvailableModel> availableModels() const override;
    QUrl loginURL() const override;
    bool runtimeAvailable() const override;

    QCoro::Task<void> refreshAccount() override;
    QCoro::Task<void> startLogin() override;
    QCoro::Task<void> cancelLogin() override;
    QCoro::Task<void> logout() override;

private:
    CodexService& m_service;
};

class SystemModelSettings final : public ModelSettingsServices {
public:
    // The account of the run's shared CodexService unless another is given.
    explicit SystemModelSettings(EngineSession session = EngineSession::standard(), CodexService* codex = nullptr);

    QString readKey(const QString& baseURL) override;
    void deleteKey(const QString& baseURL) override;
    QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString apiKey) override;
    CodexAccount& codex() override { return m_account; }
    void openInBrowser(const QUrl& url) override;

private:
    EngineSession m_session;
    CodexServiceAccount m_account;
};
