#pragma once

// What the store needs of the two model engines, the keychain and the Codex
// account. The real adapters (ModelServices.h) wrap CoachClient, SecretStore
// and CodexService; tests give a scripted engine. Engines watch the
// Cancellation and end their await with CancellationError.

#include "model/AnalysisResponse.h"
#include "records/Cancellation.h"
#include "records/Records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class KnowledgeLibrary;

// The HTTP engine with its service-address rules and keychain.
class HttpModelService {
public:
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
    virtual QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString key) = 0;
    virtual QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration, QString key,
                                                  const KnowledgeLibrary* library, PartialHandler onPartial,
                                                  std::shared_ptr<Cancellation> cancellation) = 0;
};

// The Codex engine and its ChatGPT account.
class CodexModelService {
public:
    virtual ~CodexModelService() = default;
    virtual bool isLoggedIn() const = 0;
    // Whether an installed runtime is found (searched at every call).
    virtual bool runtimeAvailable() const = 0;
    // Reports its own failures in the service's state; never throws.
    virtual QCoro::Task<void> refreshAccount() = 0;
    virtual QCoro::Task<QList<AvailableModel>> models() = 0;
    virtual QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration,
                                                  const KnowledgeLibrary* library, PartialHandler onPartial,
                                                  std::shared_ptr<Cancellation> cancellation) = 0;
};
