#include "support/store/StoreTest.h"

#include "store/StandardModelServices.h"
#include "support/CodexTestSupport.h"
#include "support/SecretStoreFake.h"

#include "model/SecretStore.h"

#include <QSemaphore>
#include <QThread>

#include <atomic>

namespace {

// A test store with the application's own engines, and the test's writer.
std::unique_ptr<AppStore> standardStore(AppStoreSetup setup) {
    const auto writer = setup.services.writer;
    setup.services = standardServices();
    setup.services.writer = writer;
    return std::make_unique<AppStore>(std::move(setup));
}

}  // namespace

// The HTTP engine's adapter keeps the address rules and the keychain of the
// model layer: the store's settings and gate reach them unchanged.
TEST_F(StoreTest, StandardServicesUseTheKeychainAndAddressRules) {
    auto keychain = std::make_shared<FakeSecretBackend>();
    SecretStore::setBackend(keychain);
    auto store = standardStore(storeSetup());

    const ModelConfiguration remote{ModelProvider::DeepSeek, u"https://api.example.com/v1"_s, u"chat"_s};
    store->saveConfiguration(remote, u"sk-1"_s);
    EXPECT_EQ(SecretStore::read(remote.baseURL), u"sk-1");
    EXPECT_TRUE(waitUntil([&] { return store->modelStatusText() == u"密钥已配置 · chat"; }));

    // A plain-HTTP remote address is refused by the engine's rules, and nothing is kept.
    const ModelConfiguration plain{ModelProvider::Custom, u"http://api.example.com/v1"_s, u"chat"_s};
    EXPECT_THROW(store->saveConfiguration(plain, u"sk-2"_s), CoachError);
    EXPECT_EQ(store->configuration(), remote);
    EXPECT_FALSE(SecretStore::hasKey(plain.baseURL));
    SecretStore::setBackend(nullptr);
}

namespace {

// A keychain whose probe notes its thread and answers only when let go.
class HeldKeychain : public FakeSecretBackend {
public:
    std::atomic<QThread*> probeThread = nullptr;
    std::atomic_int probesEnded = 0;
    QSemaphore letGo;

    Result probe(const QString& account) override {
        probeThread = QThread::currentThread();
        letGo.tryAcquire(1, 30000);  // bounded, so a failing test still ends
        Result answer = FakeSecretBackend::probe(account);
        ++probesEnded;
        return answer;
    }
};

}  // namespace

// The status refresh at start-up asks the keychain from a worker: the main
// thread goes on while the keychain thinks, and a store that has gone by
// the time it answers is left alone.
TEST_F(StoreTest, StandardServicesProbeTheKeychainOffTheMainThread) {
    auto keychain = std::make_shared<HeldKeychain>();
    const ModelConfiguration remote{ModelProvider::DeepSeek, u"https://api.example.com/v1"_s, u"chat"_s};
    keychain->items.insert(remote.baseURL, "sk-1");
    SecretStore::setBackend(keychain);
    auto store = standardStore(storeSetup());
    store->setConfiguration(remote);
    const QString before = store->modelStatusText();

    store->refreshModelStatus();
    ASSERT_TRUE(waitUntil([&] { return keychain->probeThread != nullptr; }));
    EXPECT_NE(keychain->probeThread.load(), QThread::currentThread());
    EXPECT_EQ(store->modelStatusText(), before);
    keychain->letGo.release();
    EXPECT_TRUE(waitUntil([&] { return store->modelStatusText() == u"密钥已配置 · chat"; }));

    keychain->probeThread = nullptr;
    store->refreshModelStatus();
    ASSERT_TRUE(waitUntil([&] { return keychain->probeThread != nullptr; }));
    store.reset();
    keychain->letGo.release();
    ASSERT_TRUE(waitUntil([&] { return keychain->probesEnded == 2; }));
    spin(30);  // the answer reaches the event loop, and no store
    SecretStore::setBackend(nullptr);
}

// The status line over the Codex runtime (the fake one on PATH), which holds
// the first of two overlapping account reads and answers it, signed in, after
// the second, signed out: the line ends as the service sees the account.
TEST_F(StoreTest, StandardCodexEngineStatusFollowsTheAccountReadAnsweredLast) {
    const QJsonObject signedIn{{u"account"_s, QJsonObject{{u"type"_s, u"chatgpt"_s}}}};
    const QJsonObject signedOut{{u"account"_s, QJsonValue::Null}};
    // Request ids: 1 the handshake, 2 the first refresh's read, 3 the held one.
    constexpr int heldRead = 3;
    codextest::FakeCodex fake;
    const QJsonArray reads{
        codextest::reply(signedOut), codextest::silentReply(),
        QJsonObject{{u"result"_s, signedOut},
                    {u"after"_s, QJsonArray{codextest::send(QJsonObject{{u"id"_s, heldRead}, {u"result"_s, signedIn}})}}}};
    fake.setScript(QJsonObject{{u"methods"_s, QJsonObject{{u"account/read"_s, reads}}}});
    auto codex = std::make_unique<CodexService>(fake.home());
    AppStoreSetup setup = storeSetup();
    setup.services.codex = std::make_shared<CodexEngineService>(*codex);
    auto store = std::make_unique<AppStore>(std::move(setup));
    store->setConfiguration({ModelProvider::Codex, QString(), u"gpt-5"_s});

    asynctest::run(store->refreshModelStatus());
    EXPECT_EQ(store->modelStatusText(), u"尚未登录 ChatGPT · 点此连接模型");
    ASSERT_EQ(CodexServiceProbe::nextRequestID(*codex), heldRead);
    asynctest::Running<void> first(store->refreshModelStatus());
    asynctest::Running<void> second(store->refreshModelStatus());
    second.get();
    first.get();
    EXPECT_TRUE(codex->account().isLoggedIn());
    EXPECT_EQ(store->modelStatusText(), u"已登录 · gpt-5");
    const QList<QJsonObject> asked = fake.requests(u"account/read"_s);
    ASSERT_EQ(asked.size(), 3);
    EXPECT_EQ(asked[1].value(u"id"_s).toInt(), heldRead);

    store.reset();
    codex.reset();
    EXPECT_TRUE(waitUntil([] { return codextest::childProcessCount() == 0; }, std::chrono::seconds(5)));
}
