#pragma once

// Scripted services for the model settings sheet: the keychain, model lists
// the test answers by hand, the Codex account and the browser.

#include "support/store/StoreFakes.h"
#include "ui/ModelSettingsServices.h"

#include <QUrl>

#include <deque>
#include <memory>
#include <optional>

class FakeCodexAccount final : public CodexAccount {
    Q_OBJECT
public:
    bool loggedIn = false;
    bool loggingIn = false;
    QString statusText = QStringLiteral("尚未登录");
    std::optional<QString> error;
    QList<AvailableModel> models;
    QUrl login;
    bool runtime = true;
    int refreshes = 0, logins = 0, cancels = 0, logouts = 0;

    bool isLoggedIn() const override { return loggedIn; }
    bool isLoggingIn() const override { return loggingIn; }
    QString status() const override { return statusText; }
    std::optional<QString> lastError() const override { return error; }
    QList<AvailableModel> availableModels() const override { return models; }
    QUrl loginURL() const override { return login; }
    bool runtimeAvailable() const override { return runtime; }

    QCoro::Task<void> refreshAccount() override {
        ++refreshes;
        co_return;
    }
    QCoro::Task<void> startLogin() override {
        ++logins;
        co_return;
    }
    QCoro::Task<void> cancelLogin() override {
        ++cancels;
        co_return;
    }
    QCoro::Task<void> logout() override {
        ++logouts;
        co_return;
    }

    void publishModels(QList<AvailableModel> list) {
        models = std::move(list);
        Q_EMIT availableModelsChanged();
    }
    void publish() { Q_EMIT stateChanged(); }
};

// One model-list request the test answers by hand.
struct HeldModels {
    ModelConfiguration configuration;
    QString key;
    std::shared_ptr<ScriptedCall> gate = std::make_shared<ScriptedCall>();
    QList<AvailableModel> result;
    std::optional<QString> failure;
    void answer(QList<AvailableModel> r) {
        result = std::move(r);
        gate->settle();
    }
    void fail(const QString& text) {
        failure = text;
        gate->settle();
    }
};

class FakeSettingsServices final : public ModelSettingsServices {
public:
    QHash<QString, QString> keys;
    std::optional<QString> readError;
    std::optional<QString> deleteError;
    std::deque<std::shared_ptr<HeldModels>> requests;
    QList<QUrl> opened;
    FakeCodexAccount account;

    QString readKey(const QString& baseURL) override {
        if (readError) throw CoachError(*readError);
        return keys.value(baseURL);
    }
    void deleteKey(const QString& baseURL) override {
        if (deleteError) throw CoachError(*deleteError);
        keys.remove(baseURL);
    }
    QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString apiKey) override;
    CodexAccount& codex() override { return account; }
    void openInBrowser(const QUrl& url) override { opened.append(url); }
};
