#pragma once

// The two model engines, the keychain and the Codex account, as the store and
// the model settings sheet both use them. The real adapters (StandardModelServices.h)
// wrap CoachClient, SecretStore and CodexService; tests give a scripted
// engine. Engines watch the Cancellation and end their await with
// CancellationError.

#include "base/Cancellation.h"
#include "model/AnalysisResponse.h"
#include "records/Records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class KnowledgeLibrary;

// The HTTP engine with its service-address rules and keychain.
class HttpModelService {
public:
    // What the user is told while no model service is connected.
    static inline const QString notConnectedText = QStringLiteral("请先连接模型。你的问题会留在这里。");

    virtual ~HttpModelService() = default;
    // Throws CoachError when the address or the model name is not usable.
    virtual void checkEndpoint(const ModelConfiguration& configuration) const = 0;
    // Never prompts.
    virtual bool hasKey(const QString& baseURL) = 0;
    // hasKey without holding this thread: a keychain that answers over D-Bus
    // asks from a worker. By default it answers at once, as hasKey.
    virtual QCoro::Task<bool> hasKeyInBackground(QString baseURL) { co_return hasKey(baseURL); }
    // The stored key, or "" when none is stored; throws on a keychain failure.
    virtual QString readKey(const QString& baseURL) = 0;
    virtual void saveKey(const QString& key, const QString& baseURL) = 0;
    // Throws CoachError; a missing key is no error.
    virtual void deleteKey(const QString& baseURL) = 0;
    virtual QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString key) = 0;
    virtual QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration, QString key,
                                                  const KnowledgeLibrary* library, PartialHandler onPartial,
                                                  std::shared_ptr<Cancellation> cancellation) = 0;
};

// The Codex engine and its ChatGPT account.
class CodexModelService : public QObject {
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
    // Whether an installed runtime is found (searched at every call).
    virtual bool runtimeAvailable() const = 0;

    // Never throw; their outcome shows in the state above.
    virtual QCoro::Task<void> refreshAccount() = 0;
    virtual QCoro::Task<void> startLogin() = 0;
    virtual QCoro::Task<void> cancelLogin() = 0;
    virtual QCoro::Task<void> logout() = 0;

    // The account's models after a refresh.
    virtual QCoro::Task<QList<AvailableModel>> models() = 0;
    virtual QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration,
                                                  const KnowledgeLibrary* library, PartialHandler onPartial,
                                                  std::shared_ptr<Cancellation> cancellation) = 0;

Q_SIGNALS:
    // Any of status, isLoggedIn, isLoggingIn, lastError or loginURL changed.
    void stateChanged();
    void availableModelsChanged();
};
