#pragma once

// The store's engines as the application runs them: the HTTP engine over
// CoachClient and the keychain, and the Codex engine over the shared
// CodexService, and the on-device screenshot reader.

#include "model/EngineSession.h"
#include "store/AppStore.h"

class CodexService;

class CoachClientService final : public HttpModelService {
public:
    explicit CoachClientService(EngineSession session = EngineSession::standard());

    void checkEndpoint(const ModelConfiguration& configuration) const override;
    bool hasKey(const QString& baseURL) override;
    // SecretStore::hasKey on a worker; the worker touches nothing but the
    // keychain, so it may outlive the store.
    QCoro::Task<bool> hasKeyInBackground(QString baseURL) override;
    QString readKey(const QString& baseURL) override;
    void saveKey(const QString& key, const QString& baseURL) override;
    void deleteKey(const QString& baseURL) override;
    QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString key) override;
    QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration, QString key,
                                          const KnowledgeLibrary* library, PartialHandler onPartial,
                                          std::shared_ptr<Cancellation> cancellation) override;

private:
    EngineSession m_session;
};

// A CodexService's engine and account; its state signals pass through.
class CodexEngineService final : public CodexModelService {
    Q_OBJECT

public:
    explicit CodexEngineService(CodexService& service, QObject* parent = nullptr);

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

    QCoro::Task<QList<AvailableModel>> models() override;
    QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration,
                                          const KnowledgeLibrary* library, PartialHandler onPartial,
                                          std::shared_ptr<Cancellation> cancellation) override;

private:
    CodexService& m_service;
};

// Screenshots through ScreenshotOCR (its recogniser seam is set there).
class ScreenshotOCRReader final : public ScreenshotReader {
public:
    QCoro::Task<QString> recognize(QList<QString> paths) override;
};

// Both engines for the run (the Codex one over CodexService::shared), the
// screenshot reader and the system clipboard; the window adds its file panels.
AppStoreServices standardServices();
