#pragma once

// What the store needs of the two model engines, the keychain and the Codex
// account. The real adapters wrap CoachClient, SecretStore and CodexService;
// tests give a scripted engine.

#include "records/Records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class KnowledgeLibrary;

struct AnalysisResponse {
    QString text;
    QList<QString> references;
};

// Cooperative cancellation of one analysis: engines watch the flag or the
// signal and end their await with CancellationError.
class Cancellation : public QObject {
    Q_OBJECT
public:
    explicit Cancellation(QObject* parent = nullptr) : QObject(parent) {}
    bool isCancelled() const { return m_cancelled; }
    void cancel() {
        if (m_cancelled) return;
        m_cancelled = true;
        Q_EMIT cancelled();
    }
Q_SIGNALS:
    void cancelled();

private:
    bool m_cancelled = false;
};

// Takes the whole answer text received so far; called on the main thread.
using PartialHandler = std::function<void(const QString&)>;

// The HTTP engine with its service-address rules and keychain.
class HttpModelService {
public:
    virtual ~HttpModelService() = default;
    // Throws CoachError when the address or the model name is not usable.
    virtual void checkEndpoint(const ModelConfiguration& configuration) const = 0;
    // Never prompts.
    virtual bool hasKey(const QString& baseURL) = 0;
    // The stored key, or "" when none is stored; throws on a keychain failure.
    virtual QString readKey(const QString& baseURL) = 0;
    virtual void saveKey(const QString& key, const QString& baseURL) = 0;
    virtual QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString key) = 0;
    virtual QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration, QString key,
                                                  const KnowledgeLibrary* library, PartialHandler onPartial,
                                                  QPointer<Cancellation> cancellation) = 0;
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
                                                  QPointer<Cancellation> cancellation) = 0;
};
