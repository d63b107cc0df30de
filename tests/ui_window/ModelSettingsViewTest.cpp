// The model settings sheet: service presets, the key field and its badge,
// the model list and picker, the error lines and the account section.

#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "app/TandrilWindow.h"
#include "ui/ModelSettingsView.h"
#include "ui/WorkspaceView.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

// Drives the model settings sheet through its widgets and public methods, then reads back its
// configuration, its texts and what the scripted services recorded. Most tests call open(), which
// makes the store first and then the sheet on top of it; the layout test starts the whole
// application instead. A model list is never fetched for real: refreshModels() leaves a request in
// engine.modelRequests, and the test settles it with answer() or fail(). The sheet may take up
// that result later, so tests wait on its state before checking anything else.
class ModelSettingsViewTest : public WindowTest {
protected:
    // The sheet is built on a reference to this store, so the store has to outlive it. The sheets
    // are locals of the test bodies and are gone before TearDown() runs.
    std::unique_ptr<AppStore> store;

    // The configuration goes into the store before the sheet is constructed, so the sheet starts
    // from it; without one the store keeps its initial settings. Call this once per test: a second
    // call replaces the store while the first sheet still refers to it.
    std::unique_ptr<ModelSettingsView> open(const std::optional<ModelConfiguration>& configuration = std::nullopt) {
        store = makeStore();
        if (configuration) store->setConfiguration(*configuration);
        return std::make_unique<ModelSettingsView>(*store, settingsServices);
    }
    // Drops the store before the base fixture takes down its own state. A test that never called
    // open() has a null pointer here, and resetting that does nothing.
    void TearDown() override {
        store.reset();
        WindowTest::TearDown();
    }
    // Returns the visible row texts in order, including the extra first row the sheet adds when
    // the current model is not in the list.
    static QStringList pickerRows(const ModelSettingsView& sheet) {
        QStringList rows;
        for (int i = 0; i < sheet.modelPicker()->count(); ++i) rows.append(sheet.modelPicker()->itemText(i));
        return rows;
    }
    // The picker's item data holds the provider as an int, hence the cast. A provider without a
    // row would give index -1 and clear the selection instead of failing here.
    static void choose(ModelSettingsView& sheet, ModelProvider provider) {
        sheet.providerPicker()->setCurrentIndex(sheet.providerPicker()->findData(int(provider)));
    }
    // Selecting everything first makes the first key replace the old text. Real key events are
    // sent because setText() does not emit textEdited. The sheet therefore sees each intermediate
    // value, such as "h", "ht", "htt" of an address, and an empty text would send no key and leave
    // the field as it was.
    static void type(QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClicks(field, text);
    }
};

TEST_F(ModelSettingsViewTest, PresetsOfEveryServiceType) {
    auto sheet = open();
    EXPECT_EQ(sheet->providerPicker()->currentText(), u"DeepSeek"_s);
    EXPECT_EQ(sheet->configuration().model, u"deepseek-chat"_s);
    const QString deepSeek = sheet->configuration().baseURL;
    EXPECT_EQ(deepSeek, AppStore::defaultConfiguration().baseURL);

    choose(*sheet, ModelProvider::Local);
    EXPECT_EQ(sheet->configuration().baseURL, u"http://127.0.0.1:11434/v1"_s);
    EXPECT_EQ(sheet->baseURLField()->text(), u"http://127.0.0.1:11434/v1"_s);
    EXPECT_TRUE(sheet->configuration().model.isEmpty());
    EXPECT_FALSE(sheet->modelPicker()->isVisibleTo(sheet.get()));  // no list read yet
    EXPECT_TRUE(sheet->modelField()->isVisibleTo(sheet.get()));

    choose(*sheet, ModelProvider::OpenAI);
    EXPECT_EQ(sheet->configuration().baseURL, u"https://api.openai.com/v1"_s);
    EXPECT_EQ(sheet->configuration().model, u"gpt-6.1-sol"_s);
    // Exactly four rows: the preset model is itself in the catalogue, so no extra row is added for
    // it. The rows show titles, while the item data carries the model id that goes into the
    // configuration.
    EXPECT_EQ(pickerRows(*sheet), (QStringList{u"GPT-6.1 Sol"_s, u"GPT-6 Astra"_s, u"GPT-6 Luna"_s, u"ChatGPT 最新 Instant"_s}));
    EXPECT_EQ(sheet->modelPicker()->currentData().toString(), u"gpt-6.1-sol"_s);
    EXPECT_EQ(sheet->modelCaption()->text(), u"候选来自公开模型目录；填写密钥后可读取该账户的模型。"_s);

    choose(*sheet, ModelProvider::Codex);
    EXPECT_TRUE(sheet->configuration().baseURL.isEmpty());
    EXPECT_TRUE(sheet->configuration().model.isEmpty());
    EXPECT_TRUE(sheet->accountSection()->isVisibleTo(sheet.get()));
    EXPECT_FALSE(sheet->apiSection()->isVisibleTo(sheet.get()));
    // The count runs from the start of the test, so it also shows that none of the services chosen
    // before this one read the account.
    EXPECT_EQ(settingsServices->engine.refreshes, 1);
    EXPECT_EQ(sheet->footerNote()->text(), u"分析使用该 ChatGPT/Codex 账号额度。\n登录状态独立保存在Tandril中。"_s);
}

// The sheet as the window shows it, at its own size and at one too small for
// its content: with every service type the fields keep their natural height,
// and the content scrolls instead of being squeezed.
TEST_F(ModelSettingsViewTest, FieldsKeepTheirHeightWithEveryServiceAtEverySize) {
    AppStoreSetup setup = storeSetup();
    TandrilApplication app(std::move(setup), settingsServices);
    TandrilWindow& window = app.window();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    app.store().setShowSettings(true);
    ModelSettingsView* sheet = nullptr;
    // The sheet may not exist at once, so the pointer is fetched anew on each try. It belongs to
    // the window; the test only borrows it.
    ASSERT_TRUE(waitUntil([&] { return (sheet = window.workspace()->settingsSheet()) && sheet->isVisible(); }));
    ASSERT_EQ(sheet->size(), QSize(600, 650));
    QScrollArea* scroll = sheet->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);

    for (const QSize size : {QSize(600, 650), QSize(600, 380)}) {
        // A fixed size keeps the layout from enlarging the sheet to fit its content, which would
        // hide any squeezing at the height of 380.
        sheet->setFixedSize(size);
        for (const ModelSettingsView::ServiceType& t : ModelSettingsView::serviceTypes()) {
            SCOPED_TRACE(QString(t.title + u" at "_s + QString::number(size.height())));
            // Selecting by title reaches the very entry being looped over; the provider is then
            // checked to prove that the selection took effect.
            sheet->providerPicker()->setCurrentIndex(sheet->providerPicker()->findText(t.title));
            ASSERT_EQ(sheet->configuration().provider, t.provider);
            // The layouts settle once their posted requests have run.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();

            int shown = 0;
            // Only input controls that are visible right now count, since the sections a service
            // hides have no laid-out height worth comparing.
            for (QWidget* w : scroll->widget()->findChildren<QWidget*>()) {
                if (!w->isVisible() ||
                    !(qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QPushButton*>(w)))
                    continue;
                ++shown;
                const QString name = w->accessibleName().isEmpty() ? seen::shown(w) : w->accessibleName();
                EXPECT_GE(w->height(), w->sizeHint().height()) << name;
            }
            // Guards the loop above: if the filter matched nothing, its height checks would pass
            // without having tested anything.
            EXPECT_GE(shown, 3);
            for (QLabel* l : scroll->widget()->findChildren<QLabel*>()) {
                // The height a wrapped label needs depends on its width, so it is measured at the
                // width it was given rather than by its size hint.
                if (l->isVisible() && l->wordWrap()) {
                    EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text();
                }
            }
            // The address and key fields sit in the API section, which is hidden for Codex.
            if (t.provider != ModelProvider::Codex) {
                EXPECT_GE(sheet->baseURLField()->height(), sheet->baseURLField()->sizeHint().height());
                EXPECT_GE(sheet->keyField()->height(), sheet->keyField()->sizeHint().height());
            }
            // All of the content is there to scroll to; only a short sheet needs to.
            const int content = scroll->widget()->height();
            EXPECT_GE(content, scroll->widget()->heightForWidth(scroll->widget()->width()));
            // The scroll range is exactly the part that does not fit: content 500 high in a
            // viewport of 300 gives a maximum of 200. When everything fits, the content must fill
            // the viewport for the difference to be 0.
            EXPECT_EQ(scroll->verticalScrollBar()->maximum(), content - scroll->viewport()->height());
            if (size.height() < 650) {
                EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
            }
        }
    }
    // Closes the sheet while the application and its window, both locals of this test, still
    // exist.
    sheet->reject();
}

TEST_F(ModelSettingsViewTest, CustomServiceKeepsTheAddressButForgetsKeyAndList) {
    auto sheet = open();
    type(sheet->keyField(), u"sk-typed"_s);
    EXPECT_EQ(sheet->apiKey(), u"sk-typed"_s);
    sheet->refreshModels();
    // An assertion that ends the test, because front() on an empty container is undefined.
    ASSERT_EQ(settingsServices->engine.modelRequests.size(), 1u);
    // A key that has only been typed, not saved, already serves for reading the list.
    EXPECT_EQ(settingsServices->engine.modelRequests.front()->key, u"sk-typed"_s);
    settingsServices->engine.modelRequests.front()->answer({{u"deepseek-reasoner"_s, u"deepseek-reasoner"_s}});
    ASSERT_TRUE(waitUntil([&] { return sheet->modelsVerified(); }));
    EXPECT_EQ(sheet->modelCaption()->text(), u"已从所选服务读取模型目录，实际调用权限以账户为准。"_s);
    // The typed model is not in the list: an extra first row names it.
    EXPECT_EQ(pickerRows(*sheet), (QStringList{u"deepseek-chat"_s, u"deepseek-reasoner"_s}));

    const QString address = sheet->configuration().baseURL;
    // Custom brings no address or model of its own, so those of the previous service stay as a
    // starting point. The key and the list belonged to that service and are dropped, and the
    // caption falls back to the public catalogue text.
    choose(*sheet, ModelProvider::Custom);
    EXPECT_EQ(sheet->configuration().baseURL, address);
    EXPECT_EQ(sheet->configuration().model, u"deepseek-chat"_s);
    EXPECT_TRUE(sheet->apiKey().isEmpty());
    EXPECT_TRUE(sheet->keyField()->text().isEmpty());
    EXPECT_TRUE(sheet->fetchedModels().isEmpty());
    EXPECT_FALSE(sheet->modelsVerified());
    EXPECT_EQ(sheet->modelCaption()->text(), u"候选来自公开模型目录；填写密钥后可读取该账户的模型。"_s);
}

TEST_F(ModelSettingsViewTest, SavedKeyBadgeFollowsTheAddress) {
    const ModelConfiguration c{ModelProvider::Custom, u"https://llm.example.com/v1"_s, u"m"_s};
    // Keys are stored under the base address, so the saved key is found only while the address
    // matches this one.
    settingsServices->engine.keys.insert(c.baseURL, u"sk-saved"_s);
    auto sheet = open(c);
    EXPECT_TRUE(sheet->hasSavedKey());
    EXPECT_TRUE(sheet->savedKeyBadge()->isVisibleTo(sheet.get()));
    EXPECT_EQ(sheet->keyField()->placeholderText(), u"留空保留已存密钥"_s);
    EXPECT_EQ(sheet->keyField()->echoMode(), QLineEdit::Password);

    // The list read stays when the address changes; the typed key does not.
    sheet->refreshModels();
    ASSERT_EQ(settingsServices->engine.modelRequests.size(), 1u);
    EXPECT_EQ(settingsServices->engine.modelRequests.front()->key, u"sk-saved"_s);  // the stored key is used
    settingsServices->engine.modelRequests.front()->answer({{u"m"_s, u"m"_s}});
    ASSERT_TRUE(waitUntil([&] { return sheet->modelsVerified(); }));
    type(sheet->keyField(), u"sk-new"_s);
    // The first changed character already clears the typed key, and no address passed on the way
    // has a stored key, so the badge stays hidden at the end.
    type(sheet->baseURLField(), u"https://other.example.com/v1"_s);
    EXPECT_EQ(sheet->configuration().baseURL, u"https://other.example.com/v1"_s);
    EXPECT_TRUE(sheet->apiKey().isEmpty());
    EXPECT_FALSE(sheet->hasSavedKey());
    EXPECT_FALSE(sheet->savedKeyBadge()->isVisibleTo(sheet.get()));
    EXPECT_EQ(sheet->keyField()->placeholderText(), u"本地模型通常可留空"_s);
    EXPECT_TRUE(sheet->modelsVerified());
    EXPECT_EQ(sheet->fetchedModels().size(), 1);

    // An unreadable keychain is no key, and says nothing.
    settingsServices->engine.readKeyError = u"无法读取已保存的密钥"_s;
    // This address still has its key in the engine, so only the read error can account for
    // hasSavedKey() being false.
    type(sheet->baseURLField(), u"https://llm.example.com/v1"_s);
    EXPECT_FALSE(sheet->hasSavedKey());
    EXPECT_FALSE(sheet->errorLine()->isVisibleTo(sheet.get()));
}

TEST_F(ModelSettingsViewTest, DeletingTheStoredKey) {
    const ModelConfiguration c{ModelProvider::Custom, u"https://llm.example.com/v1"_s, u"m"_s};
    settingsServices->engine.keys.insert(c.baseURL, u"sk-saved"_s);
    auto sheet = open(c);
    sheet->show();
    settingsServices->engine.deleteKeyError = u"删除密钥失败（钥匙串错误 5）"_s;
    sheet->deleteKeyButton()->click();
    // click() returns with the confirmation still open, so the test can answer it from here.
    ASSERT_TRUE(sheet->openConfirmation());
    EXPECT_EQ(sheet->openConfirmation()->text(), u"删除已保存的 API Key？"_s);
    buttonOf(sheet->openConfirmation(), u"删除密钥"_s)->click();
    EXPECT_EQ(sheet->errorLine()->text(), u"删除密钥失败（钥匙串错误 5）"_s);
    // A failed deletion must keep the badge, as the key is still stored.
    EXPECT_TRUE(sheet->hasSavedKey());

    settingsServices->engine.deleteKeyError.reset();
    sheet->deleteKeyButton()->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->openConfirmation() != nullptr; }));
    buttonOf(sheet->openConfirmation(), u"删除密钥"_s)->click();
    EXPECT_FALSE(settingsServices->engine.keys.contains(c.baseURL));
    EXPECT_FALSE(sheet->hasSavedKey());
    EXPECT_FALSE(sheet->deleteKeyButton()->isVisibleTo(sheet.get()));
    // A successful deletion leaves the error line as it was.
    EXPECT_EQ(sheet->errorLine()->text(), u"删除密钥失败（钥匙串错误 5）"_s);
}

TEST_F(ModelSettingsViewTest, ModelListResultsForAnOldAddressAreDroppedButFailuresShow) {
    auto sheet = open();
    sheet->refreshModels();
    EXPECT_TRUE(sheet->refreshingModels());
    EXPECT_EQ(sheet->refreshModelsButton()->text(), u"读取中…"_s);
    EXPECT_FALSE(sheet->refreshModelsButton()->isEnabled());
    // The running request was made for the DeepSeek address. Its answer arrives when the sheet
    // points at the local one, so the list is discarded, yet the refreshing state still has to end
    // or the button would stay disabled.
    choose(*sheet, ModelProvider::Local);
    EXPECT_TRUE(sheet->refreshingModels());  // a provider change leaves the request running
    settingsServices->engine.modelRequests.front()->answer({{u"late"_s, u"late"_s}});
    ASSERT_TRUE(waitUntil([&] { return !sheet->refreshingModels(); }));
    EXPECT_TRUE(sheet->fetchedModels().isEmpty());
    EXPECT_FALSE(sheet->modelsVerified());
    EXPECT_EQ(sheet->refreshModelsButton()->text(), u"读取此账户可用模型"_s);

    sheet->refreshModels();
    ASSERT_EQ(settingsServices->engine.modelRequests.size(), 2u);
    // The request carries the configuration as it was when asked for, so the address typed next
    // makes it outdated.
    EXPECT_EQ(settingsServices->engine.modelRequests.back()->configuration.baseURL, u"http://127.0.0.1:11434/v1"_s);
    type(sheet->baseURLField(), u"http://127.0.0.1:9/v1"_s);
    settingsServices->engine.modelRequests.back()->fail(u"模型服务请求失败（HTTP 500）"_s);
    ASSERT_TRUE(waitUntil([&] { return !sheet->refreshingModels(); }));
    EXPECT_EQ(sheet->error(), u"模型服务请求失败（HTTP 500）"_s);
    EXPECT_TRUE(sheet->errorLine()->isVisibleTo(sheet.get()));
    // Plain text keeps any markup in a service's message from being rendered.
    EXPECT_EQ(sheet->errorLine()->textFormat(), Qt::PlainText);

    // A new request clears the line; a list for the current address fills an empty model.
    sheet->refreshModels();
    EXPECT_FALSE(sheet->errorLine()->isVisibleTo(sheet.get()));
    settingsServices->engine.modelRequests.back()->answer({{u"qwen3"_s, u"qwen3"_s}, {u"llama4"_s, u"llama4"_s}});
    ASSERT_TRUE(waitUntil([&] { return sheet->modelsVerified(); }));
    // The local preset left the model empty, so the first entry of the list is taken. As it is a
    // listed model, the picker shows two rows and no extra one.
    EXPECT_EQ(sheet->configuration().model, u"qwen3"_s);
    EXPECT_EQ(pickerRows(*sheet), (QStringList{u"qwen3"_s, u"llama4"_s}));
}

TEST_F(ModelSettingsViewTest, PickerAndFieldEditTheSameModel) {
    auto sheet = open({{ModelProvider::OpenAI, u"https://api.openai.com/v1"_s, QString()}});
    // With no model set, the extra first row is a prompt, followed by the four catalogue rows.
    EXPECT_EQ(pickerRows(*sheet).first(), u"请选择模型"_s);
    EXPECT_EQ(sheet->modelPicker()->currentIndex(), 0);
    // Row 0 is the prompt, so index 3 is the third catalogue entry, GPT-6 Luna. Once it is chosen
    // the prompt row goes, and five rows become four.
    sheet->modelPicker()->setCurrentIndex(3);
    // QComboBox emits activated only when the user picks a row, not on setCurrentIndex(), so the
    // test emits it itself.
    Q_EMIT sheet->modelPicker()->activated(3);
    EXPECT_EQ(sheet->configuration().model, u"gpt-6-luna"_s);
    EXPECT_EQ(sheet->modelField()->text(), u"gpt-6-luna"_s);
    EXPECT_EQ(pickerRows(*sheet).size(), 4);  // no extra row for a listed model
    type(sheet->modelField(), u"my-model"_s);
    EXPECT_EQ(sheet->configuration().model, u"my-model"_s);
    EXPECT_EQ(pickerRows(*sheet).first(), u"my-model"_s);
    EXPECT_EQ(sheet->modelPicker()->currentIndex(), 0);
}

TEST_F(ModelSettingsViewTest, SavingPassesTheEditsToTheStoreOrShowsItsError) {
    auto sheet = open();
    sheet->show();
    choose(*sheet, ModelProvider::Codex);
    // Codex starts with an empty model, so the store refuses the save; the sheet stays open and
    // the stored configuration remains DeepSeek.
    sheet->saveButton()->click();
    EXPECT_EQ(sheet->errorLine()->text(), u"请先刷新并选择一个 Codex 模型"_s);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(store->configuration().provider, ModelProvider::DeepSeek);

    choose(*sheet, ModelProvider::Custom);
    EXPECT_FALSE(sheet->errorLine()->isVisibleTo(sheet.get()));  // a provider change clears it
    // The address has to be typed before the key, because changing the address clears a typed key.
    type(sheet->baseURLField(), u"https://llm.example.com/v1"_s);
    type(sheet->modelField(), u"m1"_s);
    type(sheet->keyField(), u" sk-untrimmed "_s);
    sheet->saveButton()->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(store->configuration(), (ModelConfiguration{ModelProvider::Custom, u"https://llm.example.com/v1"_s, u"m1"_s}));
    // Looked up in the fixture's own engine, not in settingsServices->engine where other tests put
    // their keys. The spaces around the key must survive the save.
    EXPECT_EQ(engine->keys.value(u"https://llm.example.com/v1"_s), u" sk-untrimmed "_s);
    EXPECT_EQ(store->notice(), u"模型设置已保存。回车或点击生成建议即可发送。"_s);
}

TEST_F(ModelSettingsViewTest, AccountSectionFollowsTheAccount) {
    ScriptedEngine& account = settingsServices->engine;
    // The account state is set before open(), because the sheet reads it while opening.
    account.runtime = false;
    account.accountError = u"未找到本机 Codex 运行环境"_s;
    auto sheet = open({{ModelProvider::Codex, QString(), QString()}});
    EXPECT_EQ(account.refreshes, 1);  // read when the sheet opens
    EXPECT_EQ(sheet->accountStatus()->text(), u"尚未登录"_s);
    EXPECT_TRUE(sheet->runtimeMissingNote()->isVisibleTo(sheet.get()));
    EXPECT_EQ(sheet->runtimeMissingNote()->text(), u"这台电脑尚未找到官方 Codex 运行时。请先安装官方 Codex 命令行工具。"_s);
    EXPECT_FALSE(sheet->loginButton()->isEnabled());
    // Status refresh stays available without a runtime, so an installation made meanwhile can be
    // picked up.
    EXPECT_TRUE(sheet->refreshStatusButton()->isEnabled());
    EXPECT_EQ(sheet->codexErrorLine()->text(), u"未找到本机 Codex 运行环境"_s);
    EXPECT_FALSE(sheet->refreshModelsButton()->isVisibleTo(sheet.get()));

    // Both error lines can show at once.
    sheet->saveButton()->click();
    EXPECT_TRUE(sheet->errorLine()->isVisibleTo(sheet.get()));
    EXPECT_TRUE(sheet->codexErrorLine()->isVisibleTo(sheet.get()));

    account.runtime = true;
    account.accountError.reset();
    account.loggingIn = true;
    account.statusText = u"等待完成 ChatGPT 登录"_s;
    // Setting the fields alone tells the sheet nothing; publish() makes it read them again.
    account.publish();
    EXPECT_TRUE(sheet->reopenLoginButton()->isVisibleTo(sheet.get()));
    EXPECT_FALSE(sheet->reopenLoginButton()->isEnabled());  // no address yet
    account.login = QUrl(u"https://auth.openai.com/oauth?x=1"_s);
    account.publish();
    sheet->reopenLoginButton()->click();
    EXPECT_EQ(settingsServices->opened, QList<QUrl>{account.login});

    account.loggingIn = false;
    account.loggedIn = true;
    account.statusText = u"已登录 ChatGPT"_s;
    account.publish();
    EXPECT_TRUE(sheet->logoutButton()->isVisibleTo(sheet.get()));
    EXPECT_FALSE(sheet->loginButton()->isVisibleTo(sheet.get()));
    account.publishModels({{u"gpt-codex"_s, u"GPT Codex"_s}, {u"gpt-mini"_s, u"GPT Mini"_s}});
    // The model was still empty, so the first entry of the published list is taken.
    EXPECT_EQ(sheet->configuration().model, u"gpt-codex"_s);
    EXPECT_EQ(pickerRows(*sheet), (QStringList{u"GPT Codex"_s, u"GPT Mini"_s}));
    // A list that arrives while a model is set leaves it alone.
    account.publishModels({{u"gpt-other"_s, u"GPT Other"_s}});
    EXPECT_EQ(sheet->configuration().model, u"gpt-codex"_s);
}

TEST_F(ModelSettingsViewTest, OnlyHttpsLoginPagesOfTheTwoDomainsOpen) {
    struct Case {
        QString url;
        bool trusted;
    };
    // The refused addresses each miss one condition: plain http, an accepted name used only as a
    // prefix, a name that merely ends in "openai.com" without a dot before it, and an accepted
    // name placed before "@", where the real host is evil.example. Mixed case passes because host
    // names ignore case.
    const QList<Case> cases = {
        {u"https://chatgpt.com/auth"_s, true},
        {u"https://auth.openai.com/authorize?x=1"_s, true},
        {u"https://OpenAI.com/"_s, true},
        {u"http://auth.openai.com/"_s, false},
        {u"https://chatgpt.com.evil.example/"_s, false},
        {u"https://notopenai.com/"_s, false},
        {u"https://openai.com@evil.example/"_s, false},
        {u"javascript:alert(1)"_s, false},
        {QString(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(ModelSettingsView::isTrustedLoginURL(QUrl(c.url)), c.trusted) << c.url;

    auto sheet = open({{ModelProvider::Codex, QString(), QString()}});
    // The same rule must hold when the page is opened, not only in the static check: nothing may
    // reach the list of opened addresses.
    settingsServices->engine.login = QUrl(u"https://chatgpt.com.evil.example/"_s);
    sheet->openLoginPage();
    EXPECT_TRUE(settingsServices->opened.isEmpty());
}

}  // namespace
