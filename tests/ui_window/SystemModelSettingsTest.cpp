// The settings sheet over the system services: model lists read from the
// loopback chat server, keys from the (in-memory) keychain.

#include "ChatServer.h"
#include "WindowTestSupport.h"
#include "model/CodexService.h"
#include "support/SecretStoreFake.h"
#include "ui/ModelSettingsView.h"
#include "ui/SystemModelSettings.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// Opens the settings sheet without the application around it: a store, a Codex service in the
// temporary home and a loopback server that stands for the model provider. Each test prepares the
// server's model list or the keychain first, then calls open, acts on the sheet and waits for
// refreshingModels to end before reading results. The sheet refers to the store and to codex
// without owning them, so it is a local of the test and is gone before TearDown destroys both.
class SystemModelSettingsTest : public WindowTest {
protected:
    FakeSecretBackend::Installed keychain;
    chatserver::ChatServer server;
    std::unique_ptr<CodexService> codex;
    std::unique_ptr<AppStore> store;

    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(server.listen());
        codex = std::make_unique<CodexService>(home.path() + u"/codex"_s);
    }
    void TearDown() override {
        store.reset();
        codex.reset();
        WindowTest::TearDown();
    }
    // The configuration is set before the view is built, so the sheet opens on it. Each call
    // replaces the fixture's store, so a sheet from an earlier call must not be used afterwards.
    std::unique_ptr<ModelSettingsView> open(const ModelConfiguration& configuration) {
        store = makeStore();
        store->setConfiguration(configuration);
        return std::make_unique<ModelSettingsView>(*store,
                                                   std::make_shared<SystemModelSettings>(EngineSession::standard(), codex.get()));
    }
    // Keeps the list's order, so comparing the result checks sorting as well as content.
    static QStringList ids(const QList<AvailableModel>& list) {
        QStringList out;
        for (const AvailableModel& m : list) out.append(m.id);
        return out;
    }
};

TEST_F(SystemModelSettingsTest, LocalServiceListsItsModelsWithoutAKey) {
    // The ids come unsorted and one is blank. The blank is dropped and numbers sort by value:
    // qwen3-8b comes before qwen3-14b, where plain text order would put "1" before "8".
    server.setModels(chatserver::Reply::json(
        R"({"object":"list","data":[{"id":"qwen3-14b"},{"id":"llama4"},{"id":"  "},{"id":"qwen3-8b"}]})"));
    auto sheet = open({ModelProvider::Local, server.baseURL(), QString()});
    EXPECT_FALSE(sheet->hasSavedKey());
    sheet->refreshModelsButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !sheet->refreshingModels(); }, 5000));
    EXPECT_FALSE(sheet->error()) << sheet->error().value_or(QString());
    EXPECT_EQ(ids(sheet->fetchedModels()), (QStringList{u"llama4"_s, u"qwen3-8b"_s, u"qwen3-14b"_s}));
    // The sheet was opened with no model, so the first of the sorted list is taken.
    EXPECT_EQ(sheet->configuration().model, u"llama4"_s);
    EXPECT_EQ(sheet->modelCaption()->text(), u"已从所选服务读取模型目录，实际调用权限以账户为准。"_s);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().method, QByteArray("GET"));
    EXPECT_EQ(server.requests().first().path, QByteArray("/v1/models"));
    EXPECT_FALSE(server.requests().first().hasHeader("Authorization"));
}

TEST_F(SystemModelSettingsTest, StoredKeyIsSentAndRefusalsReachTheErrorLine) {
    const QString address = server.baseURL();
    // Keys are stored under the service's base address. This one must be there before open, since
    // the sheet is asked for it straight away.
    keychain->items.insert(address, "sk-saved");
    server.setModels(chatserver::Reply::json(R"({"error":{"message":"bad key"}})", 401));
    auto sheet = open({ModelProvider::Custom, address, u"m"_s});
    EXPECT_TRUE(sheet->hasSavedKey());
    // The sheet is never shown in this test, so isVisible would be false for everything in it;
    // isVisibleTo asks whether the badge would show along with the sheet.
    EXPECT_TRUE(sheet->savedKeyBadge()->isVisibleTo(sheet.get()));
    sheet->refreshModels();
    ASSERT_TRUE(waitUntil([&] { return !sheet->refreshingModels(); }, 5000));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().header("Authorization"), QByteArray("Bearer sk-saved"));
    // The line carries the application's own wording for a 401, not the server's "bad key".
    EXPECT_EQ(sheet->errorLine()->text(), u"API 密钥无效或没有权限（401）"_s);
    EXPECT_TRUE(sheet->fetchedModels().isEmpty());

    // A typed key goes first.
    server.setModels(chatserver::Reply::json(R"({"data":[{"id":"m"}]})"));
    sheet->keyField()->setText(u"sk-typed"_s);
    // QLineEdit emits textEdited for a user's typing but not for setText, so the signal is sent by
    // hand.
    Q_EMIT sheet->keyField()->textEdited(u"sk-typed"_s);
    sheet->refreshModels();
    ASSERT_TRUE(waitUntil([&] { return !sheet->refreshingModels(); }, 5000));
    // The saved key is still in the keychain, so this shows the typed one taking precedence. The
    // refused request is still recorded, hence last().
    EXPECT_EQ(server.requests().last().header("Authorization"), QByteArray("Bearer sk-typed"));
    EXPECT_FALSE(sheet->errorLine()->isVisibleTo(sheet.get()));
    EXPECT_EQ(ids(sheet->fetchedModels()), QStringList{u"m"_s});
}

TEST_F(SystemModelSettingsTest, RemoteAddressWithoutAnyKeyIsRefusedBeforeAnyRequest) {
    auto sheet = open({ModelProvider::Custom, u"https://llm.example.invalid/v1"_s, u"m"_s});
    sheet->refreshModels();
    ASSERT_TRUE(waitUntil([&] { return !sheet->refreshingModels(); }, 5000));
    // The expected text names the missing key, not a failure to reach the host.
    EXPECT_EQ(sheet->errorLine()->text(), u"远程模型需要填写 API 密钥"_s);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(SystemModelSettingsTest, DeletingTheKeyRemovesItFromTheKeychain) {
    const QString address = server.baseURL();
    keychain->items.insert(address, "sk-saved");
    auto sheet = open({ModelProvider::Custom, address, u"m"_s});
    sheet->show();
    sheet->deleteKeyButton()->click();
    ASSERT_TRUE(sheet->openConfirmation());
    // Deleting takes two clicks: the sheet's button opens the confirmation, and this one carries
    // it out. The checks follow without a wait, so the key must be gone when the click returns.
    buttonOf(sheet->openConfirmation(), u"删除密钥"_s)->click();
    EXPECT_FALSE(keychain->items.contains(address));
    EXPECT_FALSE(sheet->hasSavedKey());
    EXPECT_FALSE(sheet->errorLine()->isVisibleTo(sheet.get()));
}

TEST_F(SystemModelSettingsTest, AccountShowsTheServiceState) {
    auto sheet = open({ModelProvider::Codex, QString(), QString()});
    // Compared with the service's own state because the runtime may or may not be installed on the
    // machine running the test.
    EXPECT_EQ(sheet->accountStatus()->text(), codex->account().status());
    EXPECT_EQ(sheet->runtimeMissingNote()->isVisibleTo(sheet.get()), !CodexTransport::runtimeAvailable());
}

}  // namespace
