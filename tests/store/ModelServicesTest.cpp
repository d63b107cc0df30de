#include "support/store/StoreTest.h"

#include "store/ModelServices.h"
#include "support/SecretStoreFake.h"

#include "model/SecretStore.h"

// The HTTP engine's adapter keeps the address rules and the keychain of the
// model layer: the store's settings and gate reach them unchanged.
TEST_F(StoreTest, StandardServicesUseTheKeychainAndAddressRules) {
    auto keychain = std::make_shared<FakeSecretBackend>();
    SecretStore::setBackend(keychain);
    AppStoreSetup setup;
    setup.resources = resources();
    setup.storageFolder = folder;
    setup.defaults = settings();
    setup.services = standardServices();
    setup.services.writer = writer;
    AppStore store(std::move(setup));

    const ModelConfiguration remote{ModelProvider::DeepSeek, u"https://api.example.com/v1"_s, u"chat"_s};
    store.saveConfiguration(remote, u"sk-1"_s);
    EXPECT_EQ(SecretStore::read(remote.baseURL), u"sk-1");
    EXPECT_TRUE(waitUntil([&] { return store.modelStatusText() == u"密钥已配置 · chat"; }));

    // A plain-HTTP remote address is refused by the engine's rules, and nothing is kept.
    const ModelConfiguration plain{ModelProvider::Custom, u"http://api.example.com/v1"_s, u"chat"_s};
    EXPECT_THROW(store.saveConfiguration(plain, u"sk-2"_s), CoachError);
    EXPECT_EQ(store.configuration(), remote);
    EXPECT_FALSE(SecretStore::hasKey(plain.baseURL));
    SecretStore::setBackend(nullptr);
}
