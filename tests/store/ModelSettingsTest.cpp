#include "support/store/StoreTest.h"

TEST_F(StoreTest, StatusTextFollowsTheEngineKeyAndLoopback) {
    auto store = makeStore();
    // Nothing saved: no key can belong to the default settings' address.
    EXPECT_EQ(store->modelStatusText(), u"尚未连接模型 · 请先设置");
    struct Case {
        ModelConfiguration configuration;
        bool key;
        bool loggedIn;
        QString status;
        QString server;
    } cases[] = {
        {{ModelProvider::Local, u"http://127.0.0.1:8080/v1"_s, u"M"_s},
         false,
         false,
         u"本地服务 · M（尚未验证响应）"_s,
         u"127.0.0.1"_s},
        {{ModelProvider::Local, u"http://[::1]:8080/v1"_s, u"M"_s}, false, false, u"本地服务 · M（尚未验证响应）"_s, u"::1"_s},
        {{ModelProvider::Local, u"http://LocalHost/v1"_s, u"M"_s},
         false,
         false,
         u"本地服务 · M（尚未验证响应）"_s,
         u"localhost"_s},
        // Loopback only as typed: Qt shows this host as 127.0.0.1, yet the
        // engine sends to it as to any remote host, with a key.
        {{ModelProvider::Custom, u"https://127.1/v1"_s, u"M"_s}, false, false, u"尚未连接模型 · 请先设置"_s, u"127.0.0.1"_s},
        {{ModelProvider::DeepSeek, u"https://api.deepseek.com/v1"_s, u"deepseek-chat"_s},
         false,
         false,
         u"尚未连接模型 · 请先设置"_s,
         u"api.deepseek.com"_s},
        {{ModelProvider::DeepSeek, u"https://api.deepseek.com/v1"_s, u"deepseek-chat"_s},
         true,
         false,
         u"密钥已配置 · deepseek-chat"_s,
         u"api.deepseek.com"_s},
        {{ModelProvider::Custom, QString(), u"m"_s}, false, false, u"尚未连接模型 · 请先设置"_s, u"未设置模型服务"_s},
        {{ModelProvider::Custom, u"not a url"_s, u"m"_s}, false, false, u"尚未连接模型 · 请先设置"_s, u"未设置模型服务"_s},
        {{ModelProvider::Codex, QString(), u"gpt-5"_s}, false, true, u"已登录 · gpt-5"_s, u"OpenAI · ChatGPT 账号"_s},
        {{ModelProvider::Codex, QString(), u"gpt-5"_s},
         false,
         false,
         u"尚未登录 ChatGPT · 点此连接模型"_s,
         u"OpenAI · ChatGPT 账号"_s},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.status.toStdString());
        engine->keys.clear();
        if (k.key) engine->keys.insert(k.configuration.baseURL, u"k"_s);
        engine->loggedIn = k.loggedIn;
        store->setConfiguration(k.configuration);
        const int keyLookups = engine->hasKeyCalls;
        store->refreshModelStatus();
        EXPECT_TRUE(waitUntil([&] { return store->modelStatusText() == k.status; }));
        EXPECT_EQ(store->serverName(), k.server);
        if (store->isLocalServer()) {
            EXPECT_EQ(engine->hasKeyCalls, keyLookups);  // the keychain is not asked
        }
    }
}

// Two account refreshes overlap and the runtime answers them in either
// order: the line ends as the account was last reported, whichever refresh
// was asked for first.
TEST_F(StoreTest, OverlappingAccountRefreshesEndTrueToTheAccount) {
    struct Settle {
        size_t refresh;  // in the order they were asked for
        bool loggedIn;   // the account once that answer is in
    };
    struct Case {
        const char* name;
        Settle first, second;
        QString status;
    } cases[] = {
        {"a late sign-in after an early sign-out", {1, false}, {0, true}, u"已登录 · gpt-5"_s},
        {"a late sign-out after an early sign-in", {1, true}, {0, false}, u"尚未登录 ChatGPT · 点此连接模型"_s},
        {"answered in order", {0, false}, {1, true}, u"已登录 · gpt-5"_s},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        engine->holdRefresh = false;
        auto store = makeStore();
        store->setConfiguration({ModelProvider::Codex, QString(), u"gpt-5"_s});
        engine->heldRefreshes.clear();
        engine->holdRefresh = true;
        asynctest::Running<void> refreshes[] = {asynctest::Running<void>(store->refreshModelStatus()),
                                                asynctest::Running<void>(store->refreshModelStatus())};
        ASSERT_EQ(engine->heldRefreshes.size(), 2u);
        for (const Settle& step : {k.first, k.second}) {
            engine->loggedIn = step.loggedIn;
            engine->heldRefreshes[step.refresh]->settle();
            refreshes[step.refresh].get();
        }
        EXPECT_EQ(store->modelStatusText(), k.status);
    }
}

// A refresh for settings that have been replaced meanwhile is dropped when it
// returns: the new settings' own refresh sets the line.
TEST_F(StoreTest, AnAccountRefreshForReplacedSettingsIsDropped) {
    const ModelConfiguration codex{ModelProvider::Codex, QString(), u"gpt-5"_s};
    struct Case {
        const char* name;
        ModelConfiguration replacement;
        QString status;  // once the replacement's refresh has answered
    } cases[] = {
        {"another Codex model", {ModelProvider::Codex, QString(), u"gpt-6"_s}, u"已登录 · gpt-6"_s},
        {"a local service", {ModelProvider::Local, u"http://127.0.0.1:8080/v1"_s, u"M"_s}, u"本地服务 · M（尚未验证响应）"_s},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        engine->holdRefresh = false;
        auto store = makeStore();
        store->setConfiguration(codex);
        engine->heldRefreshes.clear();
        engine->holdRefresh = true;
        engine->loggedIn = true;
        asynctest::Running<void> old(store->refreshModelStatus());
        ASSERT_EQ(engine->heldRefreshes.size(), 1u);
        store->saveConfiguration(k.replacement, QString());
        const QString before = store->modelStatusText();
        engine->heldRefreshes[0]->settle();
        old.get();
        EXPECT_EQ(store->modelStatusText(), before);
        if (engine->heldRefreshes.size() > 1) engine->heldRefreshes[1]->settle();
        EXPECT_TRUE(waitUntil([&] { return store->modelStatusText() == k.status; })) << store->modelStatusText().toStdString();
    }
}

// The keychain answers after the refresh that asked it. A newer refresh's
// answer is not overwritten by an older one that comes late, and an answer
// that comes after the store has gone is dropped.
TEST_F(StoreTest, AKeyProbeThatAnswersLateIsDropped) {
    auto store = makeStore();
    const ModelConfiguration remote{ModelProvider::DeepSeek, u"https://api.example.com/v1"_s, u"chat"_s};
    store->setConfiguration(remote);
    const QString before = store->modelStatusText();
    engine->holdKeyProbes = true;
    asynctest::Running<void> older(store->refreshModelStatus());
    asynctest::Running<void> newer(store->refreshModelStatus());
    ASSERT_EQ(engine->heldKeyProbes.size(), 2u);
    EXPECT_EQ(store->modelStatusText(), before);

    engine->keys.insert(remote.baseURL, u"k"_s);
    engine->heldKeyProbes[1]->settle();
    newer.get();
    EXPECT_EQ(store->modelStatusText(), u"密钥已配置 · chat");
    engine->keys.clear();
    engine->heldKeyProbes[0]->settle();
    older.get();
    EXPECT_EQ(store->modelStatusText(), u"密钥已配置 · chat");

    store->refreshModelStatus();
    ASSERT_EQ(engine->heldKeyProbes.size(), 3u);
    store.reset();
    engine->heldKeyProbes[2]->settle();  // under AddressSanitizer, a write to the gone store fails here
    spin(30);
}

TEST_F(StoreTest, SavingSettingsValidatesStoresTheKeyAndPersists) {
    auto store = makeStore();
    const ModelConfiguration remote{ModelProvider::DeepSeek, u"https://api.example.com/v1"_s, u"chat"_s};

    // An empty key keeps an earlier one; a typed key is stored untrimmed.
    engine->keys.insert(remote.baseURL, u"old"_s);
    store->saveConfiguration(remote, QString());
    EXPECT_EQ(engine->keys.value(remote.baseURL), u"old");
    store->saveConfiguration(remote, u" sk-new "_s);
    EXPECT_EQ(engine->keys.value(remote.baseURL), u" sk-new ");
    EXPECT_EQ(store->configuration(), remote);
    EXPECT_EQ(store->notice(), u"模型设置已保存。回车或点击生成建议即可发送。"_s);
    EXPECT_TRUE(waitUntil([&] { return store->modelStatusText() == u"密钥已配置 · chat"; }));
    {
        auto again = makeStore();  // read once at the next start
        EXPECT_EQ(again->configuration(), remote);
    }

    struct Case {
        const char* name;
        ModelConfiguration configuration;
        std::function<void()> arrange;
        QString error;
    } cases[] = {
        {"codex without model", {ModelProvider::Codex, QString(), u"  \n"_s}, [] {}, u"请先刷新并选择一个 Codex 模型"_s},
        {"codex without runtime",
         {ModelProvider::Codex, QString(), u"gpt"_s},
         [&] { engine->runtime = false; },
         u"这台电脑尚未找到官方 Codex 运行时"_s},
        {"bad address",
         {ModelProvider::Custom, u"http://example.com"_s, u"m"_s},
         [&] { engine->endpointError = u"地址不安全"_s; },
         u"地址不安全"_s},
        {"keychain refuses",
         {ModelProvider::Custom, u"https://other.example.com/v1"_s, u"m"_s},
         [&] { engine->saveKeyError = u"钥匙串不可用"_s; },
         u"钥匙串不可用"_s},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        engine->runtime = true;
        engine->endpointError.reset();
        engine->saveKeyError.reset();
        k.arrange();
        store->setNotice(std::nullopt);
        try {
            store->saveConfiguration(k.configuration, u"key"_s);
            ADD_FAILURE() << "accepted";
        } catch (const CoachError& e) {
            EXPECT_EQ(e.message(), k.error);
        }
        EXPECT_EQ(store->configuration(), remote);
        EXPECT_FALSE(store->notice().has_value());
        auto again = makeStore();
        EXPECT_EQ(again->configuration(), remote);
    }
}

// Settings that never reach the disk would be gone at the next start: the
// save says so instead of "saved".
TEST_F(StoreTest, SettingsThatCannotBeWrittenAreNotReportedAsSaved) {
    auto store = makeStore();
    const ModelConfiguration before = store->configuration();
    const QString file = settings()->fileName();
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QDir().mkpath(file));  // a folder where the file goes
    const ModelConfiguration chosen{ModelProvider::Custom, u"https://models.example.test/v1"_s, u"my-model"_s};
    try {
        store->saveConfiguration(chosen, QString());
        ADD_FAILURE() << "reported as saved";
    } catch (const FileError& e) {
        EXPECT_EQ(describe(e), u"读写磁盘时发生错误。"_s);
    }
    EXPECT_EQ(store->configuration(), before);
    EXPECT_FALSE(store->notice().has_value());

    // Once the file can be written again, the same save works.
    ASSERT_TRUE(QDir(file).removeRecursively());
    store->saveConfiguration(chosen, QString());
    EXPECT_EQ(store->configuration(), chosen);
    EXPECT_EQ(makeStore()->configuration(), chosen);
}

TEST_F(StoreTest, SavingSettingsDropsAPreparedRequest) {
    auto store = makeStore();
    connectModel(*store);
    store->setDraft(u"问题"_s);
    store->requestAnalysis();
    ASSERT_TRUE(store->isPreparingAnalysis());
    store->saveConfiguration(store->configuration(), QString());
    EXPECT_FALSE(store->isPreparingAnalysis());
    spin(20);
    EXPECT_TRUE(engine->calls.empty());
}
