// The real window as it looks at its default size: the symbols of every
// button drawn from our own files whatever the desktop's theme, icon-only
// buttons that say what they do, headers that stay on one line, and Chinese
// drawn by the interface's own face.

#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "app/TandrilWindow.h"
#include "model/KnowledgeLibrary.h"
#include "support/NoIconTheme.h"
#include "ui/ComposerBar.h"
#include "ui/ConversationPane.h"
#include "ui/KnowledgeView.h"
#include "ui/ModelSettingsView.h"
#include "ui/Palette.h"
#include "ui/ReplyCopyEditor.h"
#include "ui/WorkspaceView.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

class WindowLookTest : public WindowTest {
protected:
    // With the shipped articles, as the user sees the knowledge page.
    std::unique_ptr<TandrilApplication> makeApplication() {
        AppStoreSetup setup;
        setup.resources = shippedResources();
        setup.storageFolder = folder;
        setup.defaults = settings();
        setup.services = services();
        return std::make_unique<TandrilApplication>(std::move(setup), settingsServices);
    }
    static void showAtDefaultSize(TandrilWindow& window) {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_EQ(window.size(), QSize(TandrilApplication::defaultWidth, TandrilApplication::defaultHeight));
    }
};

TEST_F(WindowLookTest, EverySymbolShowsWithoutAnIconThemeAndIconOnlyButtonsSayWhatTheyDo) {
    const NoIconTheme noTheme;
    auto app = makeApplication();
    TandrilWindow& window = app->window();
    app->store().newConversation();
    app->store().addMemory(u"她周末常加班"_s);
    showAtDefaultSize(window);
    // The profile panel holds symbols too.
    QAbstractButton* toggle = nullptr;
    for (QAbstractButton* b : window.findChildren<QAbstractButton*>())
        if (b->accessibleName() == u"展开背景与口吻"_s) toggle = b;
    ASSERT_NE(toggle, nullptr);
    toggle->click();
    QCoreApplication::processEvents();

    int withSymbol = 0;
    for (QAbstractButton* b : window.findChildren<QAbstractButton*>()) {
        const QString symbol = b->property("symbol").toString();
        const QString name = b->accessibleName().isEmpty() ? b->text() : b->accessibleName();
        if (!b->icon().isNull()) {
            const QImage drawn = b->icon().pixmap(QSize(16, 16)).toImage();
            int inked = 0;
            for (int y = 0; y < drawn.height(); ++y)
                for (int x = 0; x < drawn.width(); ++x) inked += drawn.pixelColor(x, y).alpha() > 128;
            EXPECT_GT(inked, 6) << name.toStdString();
        }
        if (!symbol.isEmpty()) {
            ++withSymbol;
            // Drawn as the button's icon, or by a label inside it (the starters' arrows).
            bool drawn = !b->icon().isNull();
            for (const QLabel* l : b->findChildren<QLabel*>()) drawn = drawn || !l->pixmap().isNull();
            EXPECT_TRUE(drawn) << symbol.toStdString() << " on " << name.toStdString();
        }
        if (b->isVisible() && b->text().isEmpty() && !b->icon().isNull()) {
            EXPECT_FALSE(b->toolTip().isEmpty()) << name.toStdString();
            EXPECT_FALSE(b->accessibleName().isEmpty()) << symbol.toStdString();
        }
    }
    EXPECT_GE(withSymbol, 8);

    // The two icon-only buttons of the header show their symbol, never a text.
    for (const QString& accessible : {u"导出会话"_s, u"删除关系"_s}) {
        QAbstractButton* found = nullptr;
        for (QAbstractButton* b : window.findChildren<QAbstractButton*>())
            if (b->accessibleName() == accessible) found = b;
        ASSERT_NE(found, nullptr) << accessible.toStdString();
        EXPECT_TRUE(found->isVisible());
        EXPECT_TRUE(found->text().isEmpty()) << found->text().toStdString();
        EXPECT_FALSE(found->icon().isNull());
        EXPECT_FALSE(found->toolTip().isEmpty());
    }
}

TEST_F(WindowLookTest, KnowledgeHeaderStaysOnOneLineAtTheDefaultSize) {
    auto app = makeApplication();
    ASSERT_GT(app->store().library().articles().size(), 0);
    TandrilWindow& window = app->window();
    showAtDefaultSize(window);
    app->store().setNavigation(u"knowledge"_s);
    QCoreApplication::processEvents();
    auto* page = qobject_cast<KnowledgeView*>(window.workspace()->currentPage());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->isVisible() && page->countLine()->width() > 0; }));
    QLabel* line = page->countLine();
    EXPECT_EQ(line->text(),
              u"原项目资料 · "_s + QString::number(app->store().library().articles().size()) + u" 篇 · 可离线阅读"_s);
    const QFontMetrics metrics(line->font());
    EXPECT_GE(line->contentsRect().width(), metrics.horizontalAdvance(line->text())) << line->width();
    EXPECT_LT(line->height(), 2 * metrics.lineSpacing()) << line->height();
    // And at the smallest window.
    window.resize(1020, 700);
    QCoreApplication::processEvents();
    EXPECT_GE(line->contentsRect().width(), metrics.horizontalAdvance(line->text()));
    EXPECT_LT(line->height(), 2 * metrics.lineSpacing());
}

// Every text is Chinese: a Latin face with the Chinese filled in from a
// fallback draws it in whatever forms the fallback has (Japanese ones, in
// an English locale) and opens twice the faces at start.
TEST_F(WindowLookTest, ChineseIsDrawnByTheInterfaceFontItself) {
    if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
        GTEST_SKIP() << "no face with Simplified Chinese: scripts/install-deps.sh installs fonts-noto-cjk";
    TandrilApplication::configure(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    auto app = makeApplication();
    TandrilWindow& window = app->window();
    showAtDefaultSize(window);
    QStringList seen;
    for (const QString& text : {u"你想问什么？"_s, u"关系与会话"_s}) {
        QLabel* label = nullptr;
        for (QLabel* l : window.findChildren<QLabel*>())
            if (l->text() == text && l->isVisible()) label = l;
        ASSERT_NE(label, nullptr) << text.toStdString();
        const QString family = QFontInfo(label->font()).family();
        EXPECT_TRUE(QFontDatabase::writingSystems(family).contains(QFontDatabase::SimplifiedChinese))
            << text.toStdString() << " in " << family.toStdString();
        seen.append(family);
    }
    EXPECT_EQ(seen.value(0), seen.value(1));
}

// The share of a button's face drawn in the accent colour.
double accentShare(QWidget* button) {
    const QImage face = button->grab().toImage();
    const QColor accent = Palette::accent();
    int near = 0;
    for (int y = 0; y < face.height(); ++y)
        for (int x = 0; x < face.width(); ++x) {
            const QColor c = face.pixelColor(x, y);
            near +=
                std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) + std::abs(c.blue() - accent.blue()) < 40;
        }
    return double(near) / std::max(1, face.width() * face.height());
}

// The main action of each place stands out the same way: the accent colour
// fills it. ("取消" beside two of them shows what a plain button measures.)
TEST_F(WindowLookTest, MainActionsAreProminentAndBordered) {
    auto app = makeApplication();
    TandrilWindow& window = app->window();
    AppStore& store = app->store();
    connectModel(store);
    showAtDefaultSize(window);
    ComposerBar* composer = window.workspace()->conversationPane()->composer();
    seen::type(composer, u"她说周末再说"_s);
    ASSERT_TRUE(composer->sendButton()->isEnabled());

    store.setShowSettings(true);
    ModelSettingsView* sheet = window.workspace()->settingsSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    QPushButton* save = seen::within<QPushButton>(sheet, u"保存设置"_s).value(0);
    QPushButton* sheetCancel = seen::within<QPushButton>(sheet, u"取消"_s).value(0);
    // The account's sign-in shows for the ChatGPT account.
    auto* provider = seen::within<QComboBox>(sheet, u"服务类型"_s).value(0);
    ASSERT_TRUE(provider);
    provider->setCurrentIndex(provider->findData(int(ModelProvider::Codex)));
    QPushButton* login = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (login = seen::within<QPushButton>(sheet, u"登录 ChatGPT · 支持 Google"_s).value(0)); }, 5000));
    ASSERT_TRUE(login->isEnabled());

    ReplyCopyEditor editor(store, u"好呀，周六见"_s, &window);
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    QPushButton* copy = seen::within<QPushButton>(&editor, u"复制并关闭"_s).value(0);

    const struct {
        const char* name;
        QWidget* button;
        bool prominent;
    } cases[] = {{"生成建议", composer->sendButton(), true},
                 {"保存设置", save, true},
                 {"登录 ChatGPT", login, true},
                 {"复制并关闭", copy, true},
                 {"取消", sheetCancel, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.button);
        if (c.prominent)
            EXPECT_GT(accentShare(c.button), 0.5);
        else
            EXPECT_LT(accentShare(c.button), 0.05);
    }
}

}  // namespace
