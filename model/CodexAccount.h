#pragma once

// The ChatGPT account as the Codex runtime reports it: sign-in, sign-out and
// the account's models, published for the views. Nothing here throws;
// failures go to status and lastError.

#include "base/Lifetime.h"
#include "records/Records.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class CodexTransport;

class CodexAccount : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(bool isLoggingIn READ isLoggingIn NOTIFY isLoggingInChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)
    Q_PROPERTY(QList<AvailableModel> availableModels READ availableModels NOTIFY availableModelsChanged)
    Q_PROPERTY(QUrl loginURL READ loginURL NOTIFY loginURLChanged)

public:
    using BrowserOpener = std::function<bool(const QUrl&)>;

    explicit CodexAccount(CodexTransport& transport, QObject* parent = nullptr);

    bool isLoggedIn() const { return m_isLoggedIn; }
    bool isLoggingIn() const { return m_isLoggingIn; }
    const QString& status() const { return m_status; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    QString lastErrorText() const { return m_lastError.value_or(QString()); }
    const QList<AvailableModel>& availableModels() const { return m_availableModels; }
    // Empty when no login waits.
    QUrl loginURL() const { return m_loginURL.value_or(QUrl()); }
    // Raised by every stop of the runtime and every sign-out: an answer to an
    // older epoch changes nothing.
    qint64 accountEpoch() const { return m_accountEpoch; }

    QCoro::Task<void> refreshAccount();
    // Does not open the page; call openLoginPage() when it returns.
    QCoro::Task<void> startLogin();
    QCoro::Task<void> cancelLogin();
    QCoro::Task<void> logout();
    // Opens loginURL through the opener (the system browser by default);
    // false when no login waits or the page could not be opened.
    bool openLoginPage();
    void setBrowserOpener(BrowserOpener opener) { m_openBrowser = std::move(opener); }

Q_SIGNALS:
    void isLoggedInChanged();
    void isLoggingInChanged();
    void statusChanged();
    void lastErrorChanged();
    void availableModelsChanged();
    void loginURLChanged();

private:
    friend struct CodexServiceProbe;

    // The coroutines, each started through m_lifetime.run with its guard
    // taken before the body runs.
    QCoro::Task<void> refreshAccount(LifetimeGuard<CodexAccount> self);
    QCoro::Task<void> refreshModels(qint64 epoch);
    QCoro::Task<void> refreshModels(LifetimeGuard<CodexAccount> self, qint64 epoch);
    QCoro::Task<void> startLogin(LifetimeGuard<CodexAccount> self);
    QCoro::Task<void> cancelLogin(LifetimeGuard<CodexAccount> self);
    QCoro::Task<void> logout(LifetimeGuard<CodexAccount> self);

    void notified(const QString& method, const QJsonObject& params);
    void loginCompleted(const QJsonObject& params);
    void setLoggedIn(bool v);
    void setLoggingIn(bool v);
    void setStatus(const QString& v);
    void setLastError(const std::optional<QString>& v);
    void setAvailableModels(const QList<AvailableModel>& v);
    void setLoginURL(const std::optional<QUrl>& v);

    CodexTransport& m_transport;

    bool m_isLoggedIn = false;
    bool m_isLoggingIn = false;
    QString m_status;
    std::optional<QString> m_lastError;
    QList<AvailableModel> m_availableModels;
    std::optional<QUrl> m_loginURL;

    std::optional<QString> m_activeLoginID;
    std::optional<qint64> m_activeLoginEpoch;
    qint64 m_accountEpoch = 0;
    BrowserOpener m_openBrowser;

    Lifetime m_lifetime;  // last, so the first member to go
};
