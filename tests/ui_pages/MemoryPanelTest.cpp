/*
 * Exercises the memory panel and the reply feedback panel side by side on one store, which both
 * read from and write to. Most tests put memories into the selected relationship, show the panels,
 * press their buttons and then compare three things: the widgets, the store and the saved history.
 * Along the way they pin down what ends an unfinished edit, what leaves it alone, and when the
 * controls are locked. Rows can be replaced after a change, so the tests let the event loop run
 * and fetch them again instead of keeping old pointers.
 */
#include "PagesTestSupport.h"

#include "support/Messages.h"
#include "ui/PageParts.h"
#include "ui/RelationshipMemoryPanel.h"
#include "ui/ReplyFeedbackPanel.h"

#include <QMessageBox>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/Palette.h"

namespace {

// The flag is the user's verdict on a reply; false is the one a row words as 不像我.
ReplyFeedback feedback(const QString& text, bool liked) {
    ReplyFeedback f;
    f.text = text;
    f.liked = liked;
    return f;
}

QString repeated(QChar c, int n) { return QString(n, c); }

class MemoryPanelTest : public PagesTest {
protected:
    // The window holds the panels, and these refer to the store, so the store is declared first
    // and destroyed last. The two raw pointers below own nothing: the panels are children of the
    // window and die with it.
    std::unique_ptr<AppStore> store;
    std::unique_ptr<QWidget> window;
    RelationshipMemoryPanel* panel = nullptr;
    ReplyFeedbackPanel* feedbackPanel = nullptr;

    void SetUp() override {
        PagesTest::SetUp();
        store = makeStore();
    }
    void TearDown() override {
        // The panels must be gone before the store they refer to.
        window.reset();
        store.reset();
        PagesTest::TearDown();
    }
    // Builds both panels on the store as it stands. Tests that need existing memories usually edit
    // the store first, so the first build of the rows already contains them.
    void showPanels() {
        window = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window.get());
        panel = new RelationshipMemoryPanel(*store, window.get());
        feedbackPanel = new ReplyFeedbackPanel(*store, window.get());
        column->addWidget(panel);
        column->addWidget(feedbackPanel);
        window->resize(300, 900);
        window->show();
    }
    // Changes the selected relationship and dereferences its id, so it needs a selection.
    void edit(const std::function<void(Conversation&)>& change) { store->editConversation(*store->selectedID(), change); }
    // The stored list is optional, and a relationship without one counts here as having no
    // memories. A current relationship is still required.
    QList<RelationshipMemory> confirmed() const {
        return store->current()->profile.memories.value_or(QList<RelationshipMemory>());
    }
    // Finds the label by object name. The row must have one of that name, as the result is used
    // without a check.
    static QString rowText(QWidget* row, const QString& name) { return row->findChild<QLabel*>(name)->text(); }
    // Inserting over a full selection replaces it, so each text stands alone instead of adding to
    // the one before.
    void typeInEditor(const QString& text) {
        panel->editor()->setFocus();
        panel->editor()->selectAll();
        panel->editor()->insertPlainText(text);
    }
};

TEST_F(MemoryPanelTest, CounterAndSaveFollowTheTrimmedLength) {
    showPanels();
    EXPECT_FALSE(panel->isEditorShown());
    panel->addButton()->click();
    ASSERT_TRUE(panel->isEditorShown());
    EXPECT_EQ(panel->editorTitle()->text(), u"新增记忆");
    EXPECT_EQ(panel->editor()->placeholderText(), u"写下确认过的事实或进展");
    EXPECT_EQ(panel->editor()->accessibleName(), u"记忆内容");

    struct Case {
        QString text;
        QString counter;
        bool red;
        bool canSave;
    };
    // Exactly the limit; one more character makes 121 and crosses it.
    const QString hundredTwenty = repeated(u'记', 120);
    // The count is taken after trimming. The padded case has 3 + 120 + 2 = 125 characters in the
    // editor, yet it shows 120 and can be saved, while whitespace alone shows 0 and cannot.
    for (const Case& k : {
             Case{u""_s, u"0 / 120字"_s, false, false},
             Case{u"  \n\t "_s, u"0 / 120字"_s, false, false},
             Case{u"她喜欢猫"_s, u"4 / 120字"_s, false, true},
             Case{hundredTwenty, u"120 / 120字"_s, false, true},
             Case{u"  \n"_s + hundredTwenty + u" \n"_s, u"120 / 120字"_s, false, true},
             Case{hundredTwenty + u"多"_s, u"121 / 120字"_s, true, false},
         }) {
        SCOPED_TRACE(k.counter.toStdString());
        typeInEditor(k.text);
        EXPECT_EQ(panel->counter()->text(), k.counter);
        const QColor shown = panel->counter()->palette().color(QPalette::WindowText);
        // The alert colour is for text over the limit only. An empty editor also blocks saving but
        // keeps the quiet colour.
        EXPECT_EQ(shown, k.red ? RelationshipMemoryPanel::alertColor() : Palette::quiet());
        EXPECT_EQ(panel->saveButton()->isEnabled(), k.canSave);
        EXPECT_TRUE(panel->cancelButton()->isEnabled());
    }

    // Padded text is saved trimmed and the editor closes.
    typeInEditor(u"  \n"_s + hundredTwenty + u" \n"_s);
    panel->saveButton()->click();
    ASSERT_EQ(confirmed().size(), 1);
    EXPECT_EQ(confirmed().first().text, hundredTwenty);
    // A memory typed by hand is stored as a fact; one changed through its row becomes a correction
    // instead, as the next test shows.
    EXPECT_EQ(confirmed().first().kind, u"fact");
    EXPECT_EQ(history().conversations.first().profile.memories->first().text, hundredTwenty);
    EXPECT_FALSE(panel->isEditorShown());
    EXPECT_EQ(panel->editor()->text(), u"");
    EXPECT_TRUE(panel->addButton()->isVisible());
}

TEST_F(MemoryPanelTest, EditingARowCorrectsItAndCancelStoresNothing) {
    edit([](Conversation& c) { c.profile.memories = QList{memory(u"她在上海工作"_s), memory(u"喜欢爬山"_s)}; });
    showPanels();
    ASSERT_EQ(panel->confirmedRows().size(), 2);
    EXPECT_FALSE(panel->emptyConfirmedNote()->isVisible());
    EXPECT_EQ(rowText(panel->confirmedRows()[0], u"memoryText"_s), u"她在上海工作");

    buttonNamed(panel->confirmedRows()[0], u"编辑"_s)->click();
    EXPECT_EQ(panel->editorTitle()->text(), u"编辑记忆");
    EXPECT_EQ(panel->editor()->text(), u"她在上海工作");
    // Another row's "编辑" switches the editor to it.
    buttonNamed(panel->confirmedRows()[1], u"编辑"_s)->click();
    EXPECT_EQ(panel->editor()->text(), u"喜欢爬山");
    // The editor remembers the memory's id, not its row number.
    EXPECT_EQ(panel->editingID(), confirmed()[1].id);

    typeInEditor(u"其实更喜欢游泳"_s);
    // Cancelling discards the typed text, so the stored memory still has its old wording.
    panel->cancelButton()->click();
    EXPECT_FALSE(panel->isEditorShown());
    EXPECT_EQ(confirmed()[1].text, u"喜欢爬山");

    // Reopening the row after the cancel starts a fresh edit, and the spaces around the new text
    // are trimmed on saving.
    buttonNamed(panel->confirmedRows()[1], u"编辑"_s)->click();
    typeInEditor(u" 其实更喜欢游泳 "_s);
    panel->saveButton()->click();
    spin(30);
    EXPECT_FALSE(panel->isEditorShown());
    EXPECT_EQ(confirmed()[1].text, u"其实更喜欢游泳");
    EXPECT_EQ(confirmed()[1].kind, u"correction");
    // The row is fetched again here because the save may have replaced the widget used above.
    EXPECT_EQ(rowText(panel->confirmedRows()[1], u"memoryText"_s), u"其实更喜欢游泳");
}

// A refusal closes the editor all the same: the typed text is gone and only
// the store's message says why.
TEST_F(MemoryPanelTest, ARefusedMemoryClosesTheEditorAndDropsTheText) {
    // Fills the relationship to its limit of 50 directly through the store, so that the next save
    // is the one refused.
    QList<RelationshipMemory> fifty;
    for (int i = 0; i < 50; ++i) fifty.append(memory(u"记忆"_s + QString::number(i)));
    edit([&](Conversation& c) { c.profile.memories = fifty; });
    showPanels();
    ASSERT_EQ(panel->confirmedRows().size(), 50);
    // The state the panel must reach after a save whether it was accepted or refused: closed,
    // emptied, counter at zero, no memory being edited and the add button back.
    const auto expectClosedAndEmpty = [&] {
        EXPECT_FALSE(panel->isEditorShown());
        EXPECT_FALSE(panel->editor()->isVisible());
        EXPECT_TRUE(panel->addButton()->isVisible());
        EXPECT_EQ(panel->editor()->text(), u"");
        EXPECT_EQ(panel->counter()->text(), u"0 / 120字");
        EXPECT_FALSE(panel->editingID().has_value());
    };

    panel->addButton()->click();
    typeInEditor(u"第五十一条"_s);
    panel->saveButton()->click();
    expectClosedAndEmpty();
    EXPECT_EQ(store->error(), u"当前关系最多保留50条记忆，请先整理旧条目。"_s);
    EXPECT_EQ(confirmed().size(), 50);
    // Opened again, the editor starts empty.
    panel->addButton()->click();
    EXPECT_EQ(panel->editor()->text(), u"");
    panel->cancelButton()->click();

    // A text already remembered is refused the same way, with the store's notice.
    store->setError(std::nullopt);
    // Leaves 49 memories, 记忆0 to 记忆48, so there is room again and 记忆3 can only be refused for
    // being a repeat.
    edit([](Conversation& c) { c.profile.memories->removeLast(); });
    panel->addButton()->click();
    typeInEditor(u"记忆3"_s);
    panel->saveButton()->click();
    expectClosedAndEmpty();
    EXPECT_EQ(store->notice(), u"这条信息已经记住。"_s);
    EXPECT_EQ(confirmed().size(), 49);

    // Below the limit a new one is saved.
    panel->addButton()->click();
    typeInEditor(u"第五十条"_s);
    panel->saveButton()->click();
    expectClosedAndEmpty();
    // The save takes the list from 49 to 50, which shows that the limit itself is still allowed.
    EXPECT_EQ(confirmed().last().text, u"第五十条");
}

TEST_F(MemoryPanelTest, EditingControlsFollowBusyPreparingDemoAndSelection) {
    RelationshipMemory pending = memory(u"她下周搬家"_s, u"progress"_s);
    edit([&](Conversation& c) {
        c.profile.memories = QList{memory(u"她在上海工作"_s)};
        c.pendingMemories = QList{pending};
        c.profile.replyStyle = ReplyStyle{};
        c.profile.replyStyle->feedback = QList{feedback(u"好呀，周六见"_s, true)};
    });
    showPanels();
    panel->addButton()->click();
    typeInEditor(u"新的一条"_s);
    panel->cancelButton()->click();

    // Collects the buttons anew on each call, since the rows may have been replaced between two
    // checks.
    auto memoryButtons = [&] {
        QList<QPushButton*> list{panel->addButton()};
        for (QWidget* row : panel->confirmedRows() + panel->pendingRows()) list += row->findChildren<QPushButton*>();
        return list;
    };
    // Takes two flags because feedback deletion follows a different rule: it stays available
    // during an analysis and is locked only for the demo. cannotEdit() must agree with the memory
    // buttons.
    auto expectMemoryControls = [&](bool enabled, bool feedbackEnabled) {
        for (QPushButton* b : memoryButtons()) EXPECT_EQ(b->isEnabled(), enabled) << b->text().toStdString();
        for (QWidget* row : feedbackPanel->rows()) EXPECT_EQ(buttonNamed(row, u"删除"_s)->isEnabled(), feedbackEnabled);
        EXPECT_EQ(panel->cannotEdit(), !enabled);
    };
    expectMemoryControls(true, true);
    // One add button plus two buttons on the confirmed row and two on the suggestion. The count
    // makes sure the loop above really had rows to check.
    ASSERT_EQ(memoryButtons().size(), 5);
    ASSERT_EQ(feedbackPanel->rows().size(), 1);

    // Preparing, then busy: memory editing stops, feedback deletion does not.
    panel->addButton()->click();
    typeInEditor(u"新的一条"_s);
    startAnalysis(*store);
    // An analysis passes through two separate phases, first preparing and then busy. Memory
    // editing has to be locked in both, with no gap when one gives way to the other.
    ASSERT_TRUE(store->isPreparingAnalysis());
    expectMemoryControls(false, true);
    EXPECT_FALSE(panel->saveButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return store->isBusy(); }));
    EXPECT_FALSE(store->isPreparingAnalysis());
    expectMemoryControls(false, true);
    EXPECT_FALSE(panel->saveButton()->isEnabled());
    finishAnalysis(*store);
    expectMemoryControls(true, true);
    // Saving is possible again without typing anything, so the text in the editor has survived the
    // analysis.
    EXPECT_TRUE(panel->saveButton()->isEnabled());
    panel->cancelButton()->click();

    // The demo relationship: everything, feedback deletion included.
    store->loadDemo();
    // Gives the demo relationship one memory and one feedback entry, so that both kinds of row
    // exist when their buttons are checked.
    edit([](Conversation& c) {
        c.profile.replyStyle = ReplyStyle{};
        c.profile.replyStyle->feedback = QList{feedback(u"示例反馈"_s, false)};
        c.profile.memories = QList{memory(u"示例记忆"_s)};
    });
    ASSERT_EQ(feedbackPanel->rows().size(), 1);
    ASSERT_EQ(panel->confirmedRows().size(), 1);
    expectMemoryControls(false, false);

    // No relationship matches the selection.
    store->setConversations({});
    EXPECT_TRUE(panel->confirmedRows().isEmpty());
    EXPECT_TRUE(panel->emptyConfirmedNote()->isVisible());
    EXPECT_FALSE(panel->addButton()->isEnabled());
    EXPECT_EQ(feedbackPanel->disclosure()->text(), u"已保存的口吻反馈（0）");
}

TEST_F(MemoryPanelTest, RowsAreRebuiltOnlyWhenTheirListChanges) {
    edit([](Conversation& c) {
        c.profile.memories = QList{memory(u"她在上海工作"_s)};
        c.pendingMemories = QList{memory(u"她下周搬家"_s)};
    });
    // The test needs a second relationship. The new one goes to the front of the list, so
    // conversations().first() below is the other one, and the original is selected again by its
    // id.
    const QUuid first = *store->selectedID();
    store->newConversation();
    store->select(first);
    showPanels();
    // A QPointer turns null when its widget is destroyed. If a row were rebuilt, the comparison
    // below would fail even if the new widget got the old address.
    const QPointer<QWidget> confirmedRow = panel->confirmedRows().first();
    const QPointer<QWidget> pendingRow = panel->pendingRows().first();
    panel->addButton()->click();
    typeInEditor(u"写了一半"_s);

    // Draft edits and changes to another relationship leave the rows and the editor alone.
    store->setDraft(u"草稿"_s);
    store->editConversation(store->conversations().first().id, [](Conversation& c) { c.profile.alias = u"乙"_s; });
    spin(30);
    EXPECT_EQ(panel->confirmedRows().first(), confirmedRow.data());
    EXPECT_EQ(panel->pendingRows().first(), pendingRow.data());
    EXPECT_EQ(panel->editor()->text(), u"写了一半");

    // A new suggestion rebuilds only the suggestions.
    edit([](Conversation& c) { c.pendingMemories->append(memory(u"她养了一只猫"_s)); });
    spin(30);
    EXPECT_EQ(panel->confirmedRows().first(), confirmedRow.data());
    EXPECT_EQ(panel->pendingRows().size(), 2);
    EXPECT_TRUE(panel->isEditorShown());
}

TEST_F(MemoryPanelTest, DeleteConfirmationButtons) {
    edit([](Conversation& c) { c.profile.memories = QList{memory(u"她在上海工作"_s), memory(u"喜欢爬山"_s)}; });
    showPanels();

    buttonNamed(panel->confirmedRows()[0], u"删除"_s)->click();
    // The dialog does not block: the click has returned while it is still open, which is why the
    // test can inspect it and press its buttons.
    QMessageBox* box = panel->deleteDialog();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), u"删除这条已确认记忆？");
    EXPECT_EQ(box->informativeText(), u"之后生成建议将不再使用这条记忆，已有咨询内容仍保留。");
    QPushButton* remove = buttonNamed(box, u"删除记忆"_s);
    QPushButton* cancel = buttonNamed(box, u"取消"_s);
    ASSERT_TRUE(remove && cancel);
    EXPECT_EQ(box->buttonRole(remove), QMessageBox::DestructiveRole);
    // Enter presses the default button, so making it the cancel button keeps a stray key from
    // deleting a memory.
    EXPECT_EQ(box->defaultButton(), cancel);

    cancel->click();
    spin(30);
    // Closing the dialog clears both the dialog pointer and the pending deletion, so the next
    // click on a row starts from nothing.
    EXPECT_FALSE(panel->deleteDialog());
    EXPECT_FALSE(panel->deletion().has_value());
    EXPECT_EQ(confirmed().size(), 2);

    buttonNamed(panel->confirmedRows()[0], u"删除"_s)->click();
    buttonNamed(panel->deleteDialog(), u"删除记忆"_s)->click();
    spin(30);
    EXPECT_FALSE(panel->deleteDialog());
    ASSERT_EQ(confirmed().size(), 1);
    EXPECT_EQ(confirmed().first().text, u"喜欢爬山");
    EXPECT_EQ(history().conversations.first().profile.memories->size(), 1);

    // A memory gone before the confirmation leaves the others alone.
    buttonNamed(panel->confirmedRows()[0], u"删除"_s)->click();
    QMessageBox* late = panel->deleteDialog();
    // Replaces the whole list while the dialog is open. The new memory takes the same first place,
    // so its survival shows that the deletion goes by the memory it was opened for and not by
    // position.
    edit([](Conversation& c) { c.profile.memories = QList{memory(u"新记忆"_s)}; });
    buttonNamed(late, u"删除记忆"_s)->click();
    spin(30);
    ASSERT_EQ(confirmed().size(), 1);
    EXPECT_EQ(confirmed().first().text, u"新记忆");
}

// Its save would have nothing left to change.
TEST_F(MemoryPanelTest, DeletingTheMemoryBeingEditedClosesItsEditor) {
    edit([](Conversation& c) { c.profile.memories = QList{memory(u"她在上海工作"_s), memory(u"喜欢爬山"_s)}; });
    showPanels();
    // The edited memory is in the second row and moves to the first once the other is deleted. The
    // editor must follow the memory through that move.
    buttonNamed(panel->confirmedRows()[1], u"编辑"_s)->click();
    typeInEditor(u"其实更喜欢游泳"_s);
    // Another row's deletion leaves the editor as it is.
    buttonNamed(panel->confirmedRows()[0], u"删除"_s)->click();
    buttonNamed(panel->deleteDialog(), u"删除记忆"_s)->click();
    spin(30);
    ASSERT_EQ(confirmed().size(), 1);
    EXPECT_TRUE(panel->isEditorShown());
    EXPECT_EQ(panel->editor()->text(), u"其实更喜欢游泳");

    // The first row is now the memory being edited, so this deletion takes away what the editor
    // works on.
    buttonNamed(panel->confirmedRows()[0], u"删除"_s)->click();
    buttonNamed(panel->deleteDialog(), u"删除记忆"_s)->click();
    spin(30);
    EXPECT_TRUE(confirmed().isEmpty());
    EXPECT_FALSE(panel->isEditorShown());
    EXPECT_TRUE(panel->editor()->text().isEmpty());
    // The title returns to the one for a new memory, so the closed editor keeps no link to the
    // deleted one.
    EXPECT_EQ(panel->editorTitle()->text(), u"新增记忆");
    EXPECT_TRUE(panel->addButton()->isVisible());
    EXPECT_TRUE(history().conversations.first().profile.memories.value_or(QList<RelationshipMemory>()).isEmpty());
}

TEST_F(MemoryPanelTest, SwitchingRelationshipOrHidingResetsEditorAndDialog) {
    edit([](Conversation& c) { c.profile.memories = QList{memory(u"她在上海工作"_s)}; });
    const QUuid first = *store->selectedID();
    store->newConversation();
    store->select(first);
    showPanels();

    panel->addButton()->click();
    typeInEditor(u"没写完的"_s);
    // Leaves two things unfinished at once, a half-typed memory and an open confirmation, both
    // belonging to the relationship about to be left.
    buttonNamed(panel->confirmedRows()[0], u"删除"_s)->click();
    QPointer<QMessageBox> box = panel->deleteDialog();
    ASSERT_TRUE(box);
    store->select(store->conversations().first().id);
    spin(30);
    EXPECT_FALSE(panel->isEditorShown());
    EXPECT_EQ(panel->editor()->text(), u"");
    EXPECT_FALSE(panel->deletion().has_value());
    // The dialog may be destroyed or merely hidden after the switch, and either will do. The
    // QPointer makes the question possible without touching a deleted widget.
    EXPECT_TRUE(!box || !box->isVisible());
    EXPECT_TRUE(panel->confirmedRows().isEmpty());

    store->select(first);
    panel->addButton()->click();
    typeInEditor(u"又没写完"_s);
    // Hiding alone has the same effect on the editor as a switch, even though the relationship
    // stays selected; the confirmed memory is untouched.
    panel->hide();
    panel->show();
    EXPECT_FALSE(panel->isEditorShown());
    EXPECT_EQ(panel->editor()->text(), u"");
    EXPECT_EQ(confirmed().size(), 1);
}

TEST_F(MemoryPanelTest, SuggestionsShowLiterallyAndAcceptOrDismiss) {
    RelationshipMemory markup = memory(u"<b>x</b>"_s);
    // The quote gets a text of its own so that the labels of the row can be searched for it.
    markup.sourceQuote = u"引用原话"_s;
    const RelationshipMemory wrong = memory(u"她讨厌咖啡"_s);
    // Has the same text as the confirmed memory but is a separate entry, which is what makes
    // accepting it a repeat.
    const RelationshipMemory twin = memory(u"她在上海工作"_s);
    edit([&](Conversation& c) {
        c.profile.memories = QList{memory(u"她在上海工作"_s)};
        c.pendingMemories = QList{markup, wrong, twin};
    });
    showPanels();
    ASSERT_EQ(panel->pendingRows().size(), 3);
    EXPECT_FALSE(panel->emptyPendingNote()->isVisible());
    QLabel* shown = panel->pendingRows()[0]->findChild<QLabel*>(u"memoryText"_s);
    EXPECT_EQ(shown->text(), u"<b>x</b>");
    // Plain text format is what keeps the tags visible; a label left to detect rich text would
    // show a bold x instead.
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);
    EXPECT_TRUE(shown->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
    EXPECT_TRUE(shown->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    // The kind and the source quote are not shown.
    for (QLabel* l : panel->pendingRows()[0]->findChildren<QLabel*>()) EXPECT_NE(l->text(), u"引用原话");

    // Each step removes the first suggestion and the next moves up. Accepting the markup leaves
    // two, discarding 她讨厌咖啡 leaves one, and accepting the twin leaves none, while the confirmed
    // list goes from 1 to 2 and stays there.
    buttonNamed(panel->pendingRows()[0], u"接受"_s)->click();
    spin(30);
    ASSERT_EQ(confirmed().size(), 2);
    EXPECT_EQ(confirmed().last().text, u"<b>x</b>");
    EXPECT_EQ(rowText(panel->confirmedRows().last(), u"memoryText"_s), u"<b>x</b>");
    EXPECT_EQ(store->notice(), u"已确认并保存这条关系记忆，之后的咨询会参考它。"_s);

    buttonNamed(panel->pendingRows()[0], u"丢弃"_s)->click();
    spin(30);
    // The twin of a confirmed memory leaves the list without a second copy.
    buttonNamed(panel->pendingRows()[0], u"接受"_s)->click();
    spin(30);
    EXPECT_TRUE(panel->pendingRows().isEmpty());
    EXPECT_TRUE(panel->emptyPendingNote()->isVisible());
    EXPECT_EQ(confirmed().size(), 2);
    EXPECT_FALSE(history().conversations.first().pendingMemories.value_or(QList<RelationshipMemory>()).size());
}

TEST_F(MemoryPanelTest, FeedbackGroupCollapsedUnderItsCount) {
    showPanels();
    EXPECT_EQ(feedbackPanel->disclosure()->text(), u"已保存的口吻反馈（0）");
    EXPECT_FALSE(feedbackPanel->isExpanded());
    // The note belongs to the contents of the group, so it stays hidden while the group is
    // collapsed even though the count is already 0.
    EXPECT_FALSE(feedbackPanel->emptyNote()->isVisible());
    feedbackPanel->disclosure()->click();
    EXPECT_TRUE(feedbackPanel->isExpanded());
    EXPECT_TRUE(feedbackPanel->emptyNote()->isVisible());

    // The panel follows the store at once: its count and rows are checked without letting the
    // event loop run, and the group stays expanded.
    store->recordReplyFeedback(u"好呀，周六见"_s, true);
    store->recordReplyFeedback(u"<i>收到</i>"_s, false);
    EXPECT_EQ(feedbackPanel->disclosure()->text(), u"已保存的口吻反馈（2）");
    EXPECT_FALSE(feedbackPanel->emptyNote()->isVisible());
    ASSERT_EQ(feedbackPanel->rows().size(), 2);
    QWidget* second = feedbackPanel->rows()[1];
    EXPECT_EQ(second->findChild<QLabel*>(u"feedbackText"_s)->text(), u"<i>收到</i>");
    EXPECT_EQ(second->findChild<QLabel*>(u"feedbackText"_s)->textFormat(), Qt::PlainText);
    // The verdict label is found by its text among all the labels of the row, so the check does
    // not depend on where it sits.
    bool saysNotMe = false;
    for (QLabel* l : second->findChildren<QLabel*>()) saysNotMe |= l->text() == u"不像我";
    EXPECT_TRUE(saysNotMe);
    QPushButton* remove = buttonNamed(feedbackPanel->rows()[0], u"删除"_s);
    // The visible text is only 删除, which would sound the same for each row's button in a screen
    // reader, so the accessible name says what is deleted.
    EXPECT_EQ(remove->accessibleName(), u"删除这条口吻反馈");
    remove->click();
    spin(30);
    EXPECT_EQ(feedbackPanel->disclosure()->text(), u"已保存的口吻反馈（1）");
    // The first entry was removed, so the one left must be the second, with its markup stored as
    // it was typed.
    ASSERT_EQ(history().conversations.first().profile.replyStyle->feedback->size(), 1);
    EXPECT_EQ(history().conversations.first().profile.replyStyle->feedback->first().text, u"<i>收到</i>");
}

}  // namespace
