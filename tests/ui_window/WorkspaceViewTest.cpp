// The workspace window: banners, pages and their highlighting, the
// relationship list, the settings sheet and the two confirmations.

#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "ui/ComposerBar.h"
#include "ui/ConversationPane.h"
#include "ui/MessageComposer.h"
#include "ui/MessageView.h"
#include "ui/ModelSettingsView.h"
#include "ui/WorkspaceSidebar.h"
#include "ui/WorkspaceView.h"

#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <functional>

namespace {

// Drives the workspace view over a store and checks both directions: a change made on the store
// has to show in the widgets, and a click on a widget has to show in the store. Tests start from
// build(), and show the view where visibility, layout or focus matters; the long-list test
// assembles a whole TandrilApplication instead. The fixture's scripted engine and writer supply
// answers, key status and save failures, so a test decides when each happens. Saved history has to
// be written before the store is made. Results that arrive through the event loop are awaited with
// waitUntil; the others are checked straight after the call.
class WorkspaceViewTest : public WindowTest {
protected:
    // The object name ties this to Banner: findChild returns null when no child carries it, and
    // the callers use the result at once.
    static QToolButton* closeOf(Banner* banner) { return banner->findChild<QToolButton*>(u"bannerClose"_s); }
    std::unique_ptr<AppStore> store = nullptr;
    std::unique_ptr<WorkspaceView> view;

    // Called by the test itself rather than from a SetUp, so that a test can write a history first
    // and have the store start from it.
    void build() {
        store = makeStore();
        view = std::make_unique<WorkspaceView>(*store, settingsServices);
        // A fixed size keeps the geometry checks independent of the size the layout would ask for.
        view->resize(1260, 850);
    }
    void TearDown() override {
        // The view was given a reference to the store, so it goes first. Both are reset by hand
        // because the members' own destructors run only after the base TearDown.
        view.reset();
        store.reset();
        WindowTest::TearDown();
    }
};

TEST_F(WorkspaceViewTest, BannersShowTogetherAndClosingOneClearsOnlyItsText) {
    build();
    view->show();
    EXPECT_FALSE(view->errorBanner()->isVisible());
    EXPECT_FALSE(view->noticeBanner()->isVisible());
    // Tags in the text make the check meaningful: a label left to detect the format itself would
    // take them for rich text and hide them.
    store->setError(u"<b>出错</b> 了"_s);
    store->setNotice(u"已复制，可自行粘贴发送。"_s);
    ASSERT_TRUE(view->errorBanner()->isVisible());
    ASSERT_TRUE(view->noticeBanner()->isVisible());
    // Applies the pending layout now, so the geometry read below already has room for both banners
    // without a turn of the event loop.
    view->layout()->activate();
    // Store text is shown as typed, never as markup.
    EXPECT_EQ(view->errorBanner()->text(), u"<b>出错</b> 了"_s);
    EXPECT_EQ(view->errorBanner()->findChild<QLabel*>(u"bannerText"_s)->textFormat(), Qt::PlainText);
    const QWidget* shown = view->currentPage();
    // The page's corner is mapped into the view's coordinates to compare it with the banners.
    // QRect::bottom() is top + height - 1: an error banner at y 0 and 40 high ends at 39, just
    // above a page starting at 40.
    const QRect page(shown->mapTo(view.get(), QPoint(0, 0)), shown->size());
    EXPECT_LE(view->errorBanner()->geometry().bottom(), page.top());
    EXPECT_GE(view->noticeBanner()->geometry().top(), page.bottom());
    EXPECT_EQ(closeOf(view->errorBanner())->accessibleName(), u"关闭提示"_s);

    closeOf(view->errorBanner())->click();
    // The click has to clear the store's text, not merely hide the banner, while the notice stays
    // both stored and visible.
    EXPECT_FALSE(store->error());
    EXPECT_FALSE(view->errorBanner()->isVisible());
    EXPECT_EQ(store->notice(), u"已复制，可自行粘贴发送。"_s);
    EXPECT_TRUE(view->noticeBanner()->isVisible());
    closeOf(view->noticeBanner())->click();
    EXPECT_FALSE(store->notice());
    EXPECT_FALSE(view->noticeBanner()->isVisible());
}

TEST_F(WorkspaceViewTest, NavigationChoosesThePageAndHighlightsItsButtonAndRow) {
    build();
    struct Case {
        QString navigation;
        QString page;
        QString activeButton;  // empty: none
        bool rowHighlighted;
    };
    // The value need not name a page. "archive" shows the privacy page with its button active, and
    // an unknown or differently cased value falls back to the conversation page. The row is
    // highlighted for the exact value "conversation" alone, so "Conversation" shows the same page
    // with nothing highlighted.
    const QList<Case> cases = {
        {u"conversation"_s, u"conversation"_s, QString(), true},
        {u"knowledge"_s, u"knowledge"_s, u"knowledge"_s, false},
        {u"privacy"_s, u"privacy"_s, u"privacy"_s, false},
        {u"archive"_s, u"privacy"_s, u"privacy"_s, false},
        {u"about"_s, u"about"_s, u"about"_s, false},
        {u"Conversation"_s, u"conversation"_s, QString(), false},
        {u"somewhere"_s, u"conversation"_s, QString(), false},
    };
    WorkspaceSidebar* sidebar = view->sidebar();
    ASSERT_EQ(sidebar->rows().size(), 1);
    for (const Case& c : cases) {
        store->setNavigation(c.navigation);
        EXPECT_EQ(view->currentPageKind(), c.page) << c.navigation;
        if (c.page == u"conversation") {
            // The very same pane object has to come back, not a second one of the same kind.
            EXPECT_EQ(view->currentPage(), view->conversationPane()) << c.navigation;
        }
        // Checks the inactive buttons too: for "archive", privacy has to be active and the other
        // two not. An empty activeButton matches none of them.
        for (const QString& d : {u"privacy"_s, u"knowledge"_s, u"about"_s})
            EXPECT_EQ(WorkspaceSidebar::isActive(sidebar->navigationButton(d)), d == c.activeButton) << c.navigation << " " << d;
        EXPECT_EQ(sidebar->rows().first()->isHighlighted(), c.rowHighlighted) << c.navigation;
    }
    // Until the pages exist they show their title.
    store->setNavigation(u"about"_s);
    const QList<QLabel*> labels = view->currentPage()->findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels.first()->text(), u"关于Tandril"_s);

    // A button sets the page; a row brings the conversation back.
    sidebar->navigationButton(u"knowledge"_s)->click();
    EXPECT_EQ(store->navigation(), u"knowledge"_s);
    sidebar->rows().first()->click();
    EXPECT_EQ(store->navigation(), u"conversation"_s);
    EXPECT_TRUE(sidebar->rows().first()->isHighlighted());
}

// The list comes back on screen at its newest message, whatever happened to
// it while another page showed: the user had scrolled up, or an answer
// finished there.
TEST_F(WorkspaceViewTest, TheListIsAtItsNewestMessageEachTimeItComesBack) {
    Conversation c;
    // Thirty exchanges with long answers make the list taller than its viewport, so that there is
    // something to scroll.
    for (int i = 0; i < 30; ++i) {
        c.messages.append(message(MessageRole::User, u"第%1个问题：她最近怎么了？"_s.arg(i)));
        c.messages.append(message(MessageRole::Assistant, u"第%1个回答\n\n"_s.arg(i) + u"先看事实，再看猜测。"_s.repeated(20)));
    }
    writeHistory(json::compact(json::toJson(ConversationSnapshot{1, {c}, c.id})));
    build();
    connectModel(*store);
    view->show();
    ConversationPane* pane = view->conversationPane();
    QScrollBar* bar = pane->messageList()->verticalScrollBar();
    // True when the newest message's top is at the top of the viewport, or the list is as far down
    // as it goes: with the message at 5000 and a maximum of 4600, the bar has to be at 4600. The
    // view may not be built yet, hence the null check. Without maximum() > 0, a list not laid out
    // would pass with 0 equal to 0.
    const auto atNewest = [&] {
        const MessageView* v = pane->messageView(store->currentConversation()->messages.last().id);
        return v && bar->maximum() > 0 && bar->value() == std::min(v->y(), bar->maximum());
    };
    ASSERT_TRUE(waitUntil(atNewest));
    WorkspaceSidebar* sidebar = view->sidebar();
    const auto awayAndBack = [&](const std::function<void()>& meanwhile) {
        sidebar->navigationButton(u"knowledge"_s)->click();
        meanwhile();
        drainEvents();
        // Counted after the events are drained and before the click, so that a scroll left over
        // from earlier can't pass for the one the return causes. Position alone would not do
        // either, as the bar may still stand where it was.
        const int scrolls = pane->scrollCount();
        sidebar->rows().first()->click();
        EXPECT_TRUE(waitUntil([&] { return pane->scrollCount() > scrolls && atNewest(); })) << bar->value();
    };

    // Up at the first message, every view built.
    ASSERT_TRUE(waitUntil([&] {
        // Set again on each pass, because views built above the visible part can move the bar away
        // from 0. The wait ends once the first message has its view and the bar has stayed at the
        // top.
        bar->setValue(0);
        return pane->messageView(c.messages.first().id) && bar->value() == 0;
    }));
    // Confirms that the list really left its newest message; otherwise coming back would prove
    // nothing.
    ASSERT_FALSE(atNewest());
    awayAndBack([] {});

    store->setDraft(u"那现在呢？"_s);
    store->requestAnalysis();
    // engine->last() is the request the lambda below answers, so wait until the engine has
    // received it.
    ASSERT_TRUE(waitUntil([&] { return store->isBusy() && engine->last(); }));
    ASSERT_TRUE(waitUntil(atNewest));  // the answer's placeholder at the top
    awayAndBack([&] {
        // The answer grows and completes while the knowledge page is showing. The final text is
        // longer than the partial one, so the list's height changes out of sight.
        engine->last()->partial(u"先看事实。"_s.repeated(80));
        engine->last()->finish(
            {u"先看事实。"_s.repeated(120) + u"\n\n自然一点：好呀，周末见。\n\n直接一点：周六下午可以吗？"_s, {}});
        // A failed ASSERT here returns from this lambda only; awayAndBack still goes on to the
        // click and its own check.
        ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    });
}

// The starter fills the composer, and Return sends it from there.
TEST_F(WorkspaceViewTest, ReturnAfterChoosingAStarterSendsItsPrompt) {
    build();
    connectModel(*store);
    view->show();
    view->activateWindow();
    // Keyboard focus belongs to the active window; without this, focusWidget() below could be
    // null.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    ConversationPane* pane = view->conversationPane();
    ASSERT_FALSE(pane->showsMessages());
    const ConversationPane::Starter starter = ConversationPane::starters().at(2);
    QPushButton* button = seen::one<QPushButton>(starter.title);
    ASSERT_TRUE(button);
    // A real press and release at the button's centre, so that focus moves as it would for a user,
    // which click() would not show.
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    drainEvents();
    EXPECT_EQ(pane->composer()->composer()->text(), starter.prompt);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus);
    // The key goes to whatever widget holds the focus, not to the composer by name. This is what
    // proves that choosing a starter leaves the focus where Return sends.
    QTest::keyClick(focus, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return engine->calls.size() == 1; }));
    EXPECT_EQ(engine->last()->conversation.messages.last().text, starter.prompt);
}

TEST_F(WorkspaceViewTest, RelationshipRowsShowCodeNamesAndRedrawAlone) {
    build();
    WorkspaceSidebar* sidebar = view->sidebar();
    store->newConversation();
    ASSERT_EQ(sidebar->rows().size(), 2);
    // Taken after the new relationship was added, since that changes the list. The profile edits
    // below have to leave the count and the row pointer as they are.
    const int builds = sidebar->listBuilds();
    RelationshipRow* row = sidebar->rows().first();
    EXPECT_EQ(row->id(), *store->selectedID());
    EXPECT_TRUE(row->isHighlighted());
    EXPECT_FALSE(sidebar->rows().last()->isHighlighted());

    struct Case {
        QString alias;
        QString shown;
    };
    // Only an empty alias gets the placeholder: a single space is kept as it is, and tags are
    // shown literally.
    for (const Case& c : {Case{QString(), u"未命名关系"_s}, Case{u" "_s, u" "_s}, Case{u"<i>小林</i>"_s, u"<i>小林</i>"_s}}) {
        store->profileBinding(ProfileField::Alias).set(c.alias);
        EXPECT_EQ(row->title(), c.shown);
        EXPECT_EQ(row->accessibleName(), c.shown);
    }
    // The row itself takes the pointer, so the tooltip is its own.
    EXPECT_TRUE(row->toolTip().contains(u"&lt;i&gt;小林&lt;/i&gt;"_s)) << row->toolTip().toStdString();
    store->profileBinding(ProfileField::Goal).set(u"重新联系"_s);
    EXPECT_EQ(row->subtitle(), u"重新联系"_s);
    // The row draws its symbol and both lines itself, a long name cut with an
    // ellipsis before the padding.
    store->profileBinding(ProfileField::Alias).set(u"很长很长的代号"_s.repeated(8));
    // The view is never shown in this test, so the row is given its size by hand before it is
    // drawn.
    row->resize(WorkspaceSidebar::width - 36, row->sizeHint().height());
    QImage drawn(row->size(), QImage::Format_ARGB32_Premultiplied);
    // On a transparent ground, whatever is opaque afterwards was painted by the row.
    drawn.fill(Qt::transparent);
    row->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);  // the row's own drawing only
    // Counts the pixels more than half opaque in the columns from fromX up to but not including
    // toX, over the full height. The threshold leaves out faint edges and pale fills.
    const auto inked = [&drawn](int fromX, int toX) {
        int n = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = fromX; x < std::min(toX, drawn.width()); ++x) n += qAlpha(drawn.pixel(x, y)) > 128;
        return n;
    };
    EXPECT_GT(inked(11, 28), 20);                            // the symbol
    EXPECT_GT(inked(38, drawn.width() - 11), 150);           // the name and the goal
    EXPECT_EQ(inked(drawn.width() - 10, drawn.width()), 0);  // cut inside the padding
    // Edits of one relationship redraw its row, not the list.
    EXPECT_EQ(sidebar->listBuilds(), builds);
    // The same object as before the edits: the row was updated in place, not replaced.
    EXPECT_EQ(sidebar->rows().first(), row);

    store->loadDemo();
    EXPECT_EQ(sidebar->rows().first()->subtitle(), u"虚构示例 · 无需模型"_s);
    sidebar->newButton()->click();
    // One relationship from the start, one from newConversation, the demo and the one just added
    // make four.
    EXPECT_EQ(sidebar->rows().size(), 4);
    EXPECT_EQ(sidebar->rows().first()->id(), *store->selectedID());
}

// A long list is built as it comes into view, yet scrolls, reads and takes
// the keyboard as if every row were there (the window over a home of 300).
TEST_F(WorkspaceViewTest, ALongRelationshipListIsBuiltAsItComesIntoView) {
    constexpr int count = 300;
    QList<Conversation> list;
    for (int i = 0; i < count; ++i) {
        Conversation c;
        c.profile.alias = u"关系%1"_s.arg(i);
        c.profile.goal = u"目标%1"_s.arg(i);
        list.append(c);
    }
    writeHistory(ConversationSnapshot{1, list, list[0].id}.encode());
    // The application owns its store and window, so the fixture's store and view stay null here
    // and TearDown has nothing to reset.
    TandrilApplication app(storeSetup(), settingsServices);
    app.window().show();
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    AppStore& shown = app.store();
    WorkspaceSidebar* sidebar = app.window().workspace()->sidebar();
    auto* scroll = sidebar->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    QScrollBar* bar = scroll->verticalScrollBar();
    // How many rows were built for the first view. Later checks use this count instead of a fixed
    // one, as it depends on the row height and the window's size.
    const qsizetype first = sidebar->rows().size();
    EXPECT_LT(first, count);
    // The rows in view, and the list as tall as all of them.
    const int rowHeight = sidebar->rows().first()->height();
    EXPECT_GE(first * (rowHeight + 5), scroll->viewport()->height());
    // The full height is reserved although few rows exist, which gives the scroll bar its right
    // range from the start. Between 300 rows there are 299 gaps of 5: at a row height of 50 that
    // is 15000 + 1495 = 16495.
    EXPECT_EQ(scroll->widget()->height(), count * rowHeight + (count - 1) * 5);

    // Tabbing past the last row built reaches the next relationship.
    sidebar->rows().last()->setFocus(Qt::TabFocusReason);
    // No widget exists yet for the next relationship, so it has to be built before the focus can
    // move on to it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    auto* focused = qobject_cast<RelationshipRow*>(QApplication::focusWidget());
    ASSERT_TRUE(focused);
    // Titles count from 0, so the number of rows built is also the number of the next: after 20
    // rows, 0 to 19, comes 20.
    EXPECT_EQ(focused->title(), u"关系%1"_s.arg(first));

    // Scrolled to the end: every row, in order, each where it would stand.
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();  // the layout's pass
    const QList<RelationshipRow*> rows = sidebar->rows();
    ASSERT_EQ(rows.size(), count);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(rows[i]->title(), u"关系%1"_s.arg(i)) << i;
        // Each row starts one height and one gap below the one before: at a height of 50, row 2
        // stands at 110.
        EXPECT_EQ(rows[i]->y(), i * (rowHeight + 5)) << i;
    }
    // The viewport's corner mapped into the scrolled widget gives the visible part in the rows'
    // own coordinates.
    const QRect seenArea(scroll->widget()->mapFrom(scroll->viewport(), QPoint()), scroll->viewport()->size());
    EXPECT_TRUE(seenArea.contains(rows.last()->geometry())) << "the last row in view";
    rows.last()->click();
    EXPECT_EQ(shown.selectedID(), list.last().id);
    EXPECT_TRUE(rows.last()->isHighlighted());

    // A new relationship goes on top of the list, built as before.
    shown.newConversation();
    EXPECT_EQ(sidebar->rows().first()->id(), *shown.selectedID());
    EXPECT_EQ(sidebar->rows().value(1)->title(), u"关系0"_s);
    // The new row changes the list's height only once the layout has run. There are now count + 1
    // rows and so count gaps.
    QCoreApplication::processEvents();
    EXPECT_EQ(scroll->widget()->height(), (count + 1) * rowHeight + count * 5);
}

TEST_F(WorkspaceViewTest, SaveStatusLineFollowsSaveFailuresAndOpensThePrivacyPage) {
    build();
    QPushButton* status = view->sidebar()->saveStatusButton();
    EXPECT_EQ(status->text(), u"咨询与草稿已自动保存到本机"_s);
    EXPECT_EQ(status->property("symbol").toString(), u"lock.shield"_s);
    // Makes the next save fail. Setting the draft saves within the call, so the failure can be
    // checked without waiting.
    writer->failing = true;
    store->setDraft(u"草稿"_s);
    ASSERT_TRUE(store->saveFailure());
    EXPECT_EQ(status->text(), u"保存失败 · 请保留窗口并重试"_s);
    EXPECT_EQ(status->property("symbol").toString(), u"exclamationmark.triangle"_s);
    // The sidebar and the conversation page both report the failure, in the same words.
    EXPECT_EQ(view->conversationPane()->saveStatusLabel()->text(), u"保存失败 · 请保留窗口并重试"_s);
    writer->failing = false;
    // The next save that succeeds clears the failure; nothing else has to reset it.
    store->setDraft(u"草稿2"_s);
    EXPECT_EQ(status->text(), u"咨询与草稿已自动保存到本机"_s);
    status->click();
    EXPECT_EQ(store->navigation(), u"privacy"_s);
}

TEST_F(WorkspaceViewTest, SettingsSheetOpensOnTheFlagAndItsDismissalRereadsTheStatus) {
    build();
    view->show();
    // Shown from the start, and read from the keychain once drawn.
    ASSERT_TRUE(waitUntil([&] { return engine->hasKeyCalls == 1; }));
    EXPECT_EQ(store->modelStatusText(), u"尚未连接模型 · 请先设置"_s);
    EXPECT_EQ(view->conversationPane()->modelStatusLabel()->text(), u"尚未连接模型 · 请先设置"_s);

    view->conversationPane()->settingsLink()->click();
    ASSERT_TRUE(store->showSettings());
    ModelSettingsView* sheet = view->settingsSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    // A key stored meanwhile shows in the status line once the sheet closes.
    engine->keys.insert(store->configuration().baseURL, u"sk"_s);
    // Read before the sheet closes, so that the difference afterwards counts the readings made by
    // this dismissal.
    const int reads = engine->hasKeyCalls;
    sheet->cancelButton()->click();
    EXPECT_FALSE(store->showSettings());
    ASSERT_TRUE(waitUntil([&] { return store->modelStatusText().startsWith(u"密钥已配置"); }));
    EXPECT_FALSE(view->settingsSheet());
    // One dismissal, one reading of the status.
    QCoreApplication::processEvents();
    // Events are processed first so that a second, queued reading would be counted as well.
    EXPECT_EQ(engine->hasKeyCalls, reads + 1);

    // The store raising the flag opens it again; clearing it closes it.
    store->setShowSettings(true);
    ASSERT_TRUE(view->settingsSheet());
    // A QPointer turns null when its object is destroyed, so the wait below sees the sheet really
    // go, not just hide.
    QPointer<ModelSettingsView> second = view->settingsSheet();
    const int before = engine->hasKeyCalls;
    store->setShowSettings(false);
    EXPECT_TRUE(waitUntil([&] { return !second; }));
    EXPECT_EQ(engine->hasKeyCalls, before + 1);
    // Opening once more shows that closing through the store leaves the view ready for another
    // sheet.
    store->setShowSettings(true);
    ASSERT_TRUE(view->settingsSheet());
    EXPECT_TRUE(view->settingsSheet()->isVisible());
}

TEST_F(WorkspaceViewTest, DeleteConfirmationDeletesOnlyWhenConfirmed) {
    build();
    view->show();
    // With a second relationship, deleting one leaves a list of one to check.
    store->newConversation();
    ASSERT_EQ(store->conversations().size(), 2);
    view->conversationPane()->deleteButton()->click();
    // The click has already returned while the box is open, so the confirmation does not block the
    // caller and the test can press its buttons.
    QMessageBox* box = view->deleteDialog();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), u"删除这个关系和会话？"_s);
    EXPECT_EQ(box->informativeText(),
              u"会从本机记录中删除当前对象的档案和对话，无法撤销。此前导出的文件和恢复前备份不会一并删除。"_s);
    buttonOf(box, u"取消"_s)->click();
    EXPECT_FALSE(store->showDeleteConfirmation());
    // Cancelling lowers the flag and leaves both relationships in place.
    EXPECT_EQ(store->conversations().size(), 2);

    view->conversationPane()->deleteButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view->deleteDialog() != nullptr; }));
    buttonOf(view->deleteDialog(), u"删除"_s)->click();
    EXPECT_FALSE(store->showDeleteConfirmation());
    EXPECT_EQ(store->conversations().size(), 1);
    EXPECT_EQ(view->sidebar()->rows().size(), 1);
    EXPECT_EQ(store->notice(), u"该关系档案与会话已删除。此前导出的文件和恢复前备份需自行删除。"_s);
}

TEST_F(WorkspaceViewTest, RestoreCancelDiscardsTheStagedBackup) {
    build();
    view->show();
    Conversation c;
    c.profile.alias = u"备份里的关系"_s;
    ConversationSnapshot snapshot;
    snapshot.conversations = {c};
    // The restored selection decides which relationship is current, so the checks at the end can
    // find this one by its alias.
    snapshot.selectedID = c.id;
    store->stageRestoreBackup(json::compact(json::toJson(snapshot)));
    QMessageBox* box = view->restoreDialog();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), u"恢复完整备份？"_s);
    EXPECT_EQ(box->informativeText(), store->restoreSummary());
    buttonOf(box, u"取消"_s)->click();
    EXPECT_FALSE(store->pendingRestore());
    EXPECT_FALSE(store->showRestoreConfirmation());
    // With the staged backup gone there is nothing to confirm, so this returns false. It shows
    // that cancelling dropped the data and did not merely close the box.
    EXPECT_FALSE(store->confirmRestoreBackup());

    // Cancelling discarded the first copy, so the same backup is staged again before it is
    // confirmed.
    store->stageRestoreBackup(json::compact(json::toJson(snapshot)));
    ASSERT_TRUE(waitUntil([&] { return view->restoreDialog() != nullptr; }));
    buttonOf(view->restoreDialog(), u"备份当前记录并恢复"_s)->click();
    EXPECT_FALSE(store->showRestoreConfirmation());
    EXPECT_EQ(store->current()->profile.alias, u"备份里的关系"_s);
    // The open page has to follow the restored records too, not just the store.
    EXPECT_EQ(view->conversationPane()->titleLabel()->text(), u"备份里的关系"_s);
}

}  // namespace
