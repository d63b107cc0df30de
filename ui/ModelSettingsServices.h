#pragma once

// What the model settings sheet talks to besides the store: the keychain, the
// model list of an HTTP service, the Codex account and the browser. The
// system implementation wraps SecretStore, CoachClient and
// CodexService::shared; tests give scripted ones.

#include "records/Records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

// The ChatGPT account behind the Codex engine, as the sheet shows it.
class CodexAccount : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isLoggedIn() const = 0;
    virtual bool isLoggingIn() const = 0;
    virtual QString status() const = 0;
    virtual std::optional<QString> lastError() const = 0;
    virtual QList<AvailableModel> availableModels() const = 0;
    // Empty when no login waits.
    virtual QUrl loginURL() const = 0;
    virtual bool runtimeAvailable() const = 0;

    // Never throw; their outcome shows in the state above.
    virtual QCoro::Task<void> refreshAccount() = 0;
    virtual QCoro::Task<void> startLogin() = 0;
    virtual QCoro::Task<void> cancelLogin() = 0;
    virtual QCoro::Task<void> logout() = 0;

Q_SIGNALS:
    // Any of status, isLoggedIn, isLoggingIn, lastError or loginURL changed.
    void stateChanged();
    void availableModelsChanged();
};

class ModelSettingsServices {
public:
    virtual ~ModelSettingsServices() = default;
    // The stored key of an address ("" when none); throws CoachError.
    virtual QString readKey(const QString& baseURL) = 0;
    // Throws CoachError; a missing key is no error.
    virtual void deleteKey(const QString& baseURL) = 0;
    // The service's models; throws CoachError or a network error.
    virtual QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString apiKey) = 0;
    // The account; never null.
    virtual CodexAccount& codex() = 0;
    // Opens a checked address in the desktop's browser.
    virtual void openInBrowser(const QUrl& url) = 0;
};
