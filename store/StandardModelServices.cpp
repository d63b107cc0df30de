/*
 * Adapts the model clients, the keychain and the screenshot reader to the interfaces the store
 * calls, and bundles them for the application. The HTTP side holds just a session and passes it
 * along with each request; the Codex side holds a reference to a service and forwards its
 * account's state and signals, so neither caches anything. Asynchronous calls hand back the
 * underlying task where nothing is left to do after it, and are coroutines where a result must be
 * awaited first.
 */
#include "store/StandardModelServices.h"

#include "model/CoachClient.h"
#include "model/CodexService.h"
#include "model/HttpModule.h"
#include "model/ScreenshotOCR.h"
#include "model/SecretStore.h"

#include <QCoro/QCoroFuture>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <mutex>

CoachClientService::CoachClientService(EngineSession session) : m_session(std::move(session)) {}

// The result of endpoint() is dropped, so a bad configuration can show itself only as an
// exception; in that case the loading below is not started and a later call still can.
void CoachClientService::checkEndpoint(const ModelConfiguration& configuration) const {
    CoachClient::endpoint(configuration);
    // A question is on its way, and its key is read once it is saved. The
    // keychain's module (libsecret, GIO) took 5 ms to load, which the first
    // question of a run waited for on the main thread; it loads meanwhile.
    // Not at start: loading it there slowed the window's build by as much.
    // The network module too: libcurl and the libraries it brings took
    // 4 to 6 ms to load on the first request's way.
    static std::once_flag loading;
    // The flag is static, so one loading serves every instance in the process. The two runs are
    // separate so that neither module waits for the other, and nobody waits for their futures.
    std::call_once(loading, [] {
        (void)QtConcurrent::run([] { SecretStore::backend(); });
        (void)QtConcurrent::run([] { (void)http::module(); });
    });
}

bool CoachClientService::hasKey(const QString& baseURL) { return SecretStore::hasKey(baseURL); }

// The URL is taken by value and moved into the worker's lambda: a reference could dangle once the
// caller goes on while this coroutine is suspended.
QCoro::Task<bool> CoachClientService::hasKeyInBackground(QString baseURL) {
    // Named: GCC 12 destroys the temporaries of a co_await expression twice.
    QFuture<bool> probe = QtConcurrent::run([baseURL = std::move(baseURL)] { return SecretStore::hasKey(baseURL); });
    co_return co_await probe;
}

QString CoachClientService::readKey(const QString& baseURL) { return SecretStore::read(baseURL); }

void CoachClientService::saveKey(const QString& key, const QString& baseURL) { SecretStore::save(key, baseURL); }

void CoachClientService::deleteKey(const QString& baseURL) { SecretStore::deleteKey(baseURL); }

// Not a coroutine itself: the client's task is returned as it is, with the arguments moved into
// it.
QCoro::Task<QList<AvailableModel>> CoachClientService::models(ModelConfiguration configuration, QString key) {
    return CoachClient::models(std::move(configuration), std::move(key), m_session);
}

QCoro::Task<AnalysisResponse> CoachClientService::analyze(Conversation conversation, ModelConfiguration configuration,
                                                          QString key, const KnowledgeLibrary* library, PartialHandler onPartial,
                                                          std::shared_ptr<Cancellation> cancellation) {
    // The library is dereferenced right here, so it must not be null, whereas the Codex engine
    // passes the pointer on.
    return CoachClient::analyze(std::move(conversation), std::move(configuration), std::move(key), *library, m_session,
                                std::move(onPartial), std::move(cancellation));
}

// The service is kept by reference and must outlive this object. The five signals in the loop
// share one signature, which lets a single array hold them, and all of them become stateChanged;
// the model list has a signal of its own.
CodexEngineService::CodexEngineService(CodexService& service, QObject* parent) : CodexModelService(parent), m_service(service) {
    CodexAccount* account = &m_service.account();
    for (auto signal : {&CodexAccount::isLoggedInChanged, &CodexAccount::isLoggingInChanged, &CodexAccount::statusChanged,
                        &CodexAccount::lastErrorChanged, &CodexAccount::loginURLChanged})
        connect(account, signal, this, &CodexModelService::stateChanged);
    connect(account, &CodexAccount::availableModelsChanged, this, &CodexModelService::availableModelsChanged);
}

// These getters read the account at each call, so a slot run by stateChanged sees its present
// values.
bool CodexEngineService::isLoggedIn() const { return m_service.account().isLoggedIn(); }
bool CodexEngineService::isLoggingIn() const { return m_service.account().isLoggingIn(); }
QString CodexEngineService::status() const { return m_service.account().status(); }
std::optional<QString> CodexEngineService::lastError() const { return m_service.account().lastError(); }
QList<AvailableModel> CodexEngineService::availableModels() const { return m_service.account().availableModels(); }
QUrl CodexEngineService::loginURL() const { return m_service.account().loginURL(); }
bool CodexEngineService::runtimeAvailable() const { return CodexTransport::runtimeAvailable(); }

QCoro::Task<void> CodexEngineService::refreshAccount() { return m_service.account().refreshAccount(); }
QCoro::Task<void> CodexEngineService::startLogin() { return m_service.account().startLogin(); }
QCoro::Task<void> CodexEngineService::cancelLogin() { return m_service.account().cancelLogin(); }
QCoro::Task<void> CodexEngineService::logout() { return m_service.account().logout(); }

// The refresh has to end before the list is read, or the models would be those known before it. If
// it throws, the exception reaches the caller and no list is returned. This object is used again
// after the wait and must live until then.
QCoro::Task<QList<AvailableModel>> CodexEngineService::models() {
    co_await m_service.account().refreshAccount();
    co_return m_service.account().availableModels();
}

QCoro::Task<AnalysisResponse> CodexEngineService::analyze(Conversation conversation, ModelConfiguration configuration,
                                                          const KnowledgeLibrary* library, PartialHandler onPartial,
                                                          std::shared_ptr<Cancellation> cancellation) {
    return m_service.turn().analyze(std::move(conversation), std::move(configuration), library, std::move(onPartial),
                                    std::move(cancellation));
}

QCoro::Task<QString> ScreenshotOCRReader::recognize(QList<QString> paths) {
    QList<QUrl> urls;
    urls.reserve(paths.size());
    for (const QString& p : paths) urls.append(QUrl::fromLocalFile(p));
    return ScreenshotOCR::recognize(std::move(urls));
}

// The Codex engine gets no QObject parent, since the shared_ptr owns it and a parent would delete
// it a second time. Each call makes new adapters, but their Codex engines all work on the same
// shared service and account.
AppStoreServices standardServices() {
    AppStoreServices s;
    s.http = std::make_shared<CoachClientService>();
    s.codex = std::make_shared<CodexEngineService>(CodexService::shared());
    s.screenshots = std::make_shared<ScreenshotOCRReader>();
    s.clipboard = std::make_shared<SystemClipboard>();
    return s;
}
