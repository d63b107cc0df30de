// The composer bar: counter, send button, attachment row and progress line,
// on a real store in a temporary home.

#include "WindowTestSupport.h"
#include "base/TextRules.h"
#include "ui/ComposerBar.h"
#include "ui/MessageComposer.h"
#include "ui/Palette.h"

#include <QInputMethodEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

// Each test builds a store, then a bar on top of it, so the bar is destroyed before the store it
// refers to. Input goes in on one side, as a store call or a click, and is checked on the other.
// Many checks follow with no turn of the event loop, so the bar has to update inside the store
// call itself. Tests that send call connectModel first and then play the model's part through the
// engine.
class ComposerBarTest : public WindowTest {
protected:
    QString sendTitle(const ComposerBar& bar) { return bar.sendButton()->text(); }
};

TEST_F(ComposerBarTest, CounterCountsUserPerceivedCharactersAndTurnsRedPastTheLimit) {
    const QString family = u"👨‍👩‍👧"_s;  // one character, five code points
    const QString accented = u"e\u0301"_s;           // one character, two code points
    struct Case {
        QString draft;
        QString counter;
        bool red;
    };
    // The limit is inclusive and counts characters, not QString units: 39,999 plus the family
    // emoji is 40,007 UTF-16 units but counts as 40,000 and stays quiet. One more plain character,
    // 40,001, turns it red.
    const QList<Case> cases = {
        {QString(), u"0 / 40,000"_s, false},
        {family + accented + u"好"_s, u"3 / 40,000"_s, false},
        {QString(40000, u'字'), u"40000 / 40,000"_s, false},
        {QString(39999, u'字') + family, u"40000 / 40,000"_s, false},
        {QString(40001, u'字'), u"40001 / 40,000"_s, true},
    };
    auto store = makeStore();
    ComposerBar bar(*store);
    for (const Case& c : cases) {
        store->setDraft(c.draft);
        EXPECT_EQ(bar.counterLabel()->text(), c.counter) << c.draft.size();
        EXPECT_EQ(bar.counterIsRed(), c.red) << c.draft.size();
        EXPECT_EQ(bar.counterLabel()->textFormat(), Qt::PlainText);
    }
    // Back under the limit, the counter is quiet again.
    store->setDraft(u"好"_s);
    // The last case left the counter red, so this checks the way back and not just the initial
    // state.
    EXPECT_FALSE(bar.counterIsRed());
    EXPECT_EQ(bar.counterLabel()->palette().color(QPalette::WindowText), Palette::quiet());
}

TEST_F(ComposerBarTest, OverLongDraftCanBeSentAndIsRefusedByTheStore) {
    auto store = makeStore();
    connectModel(*store);
    ComposerBar bar(*store);
    store->setDraft(QString(40001, u'字'));
    // Length does not disable the button. The click goes through, and the store is what refuses
    // the draft.
    ASSERT_TRUE(bar.sendButton()->isEnabled());
    bar.sendButton()->click();
    EXPECT_EQ(store->error(), u"输入超过40,000字，请缩短本次问题。"_s);
    // The refused draft is kept whole, so the user can shorten it instead of typing it again.
    EXPECT_EQ(text::length(store->draft()), 40001);
    EXPECT_TRUE(engine->calls.empty());
}

TEST_F(ComposerBarTest, SendButtonFollowsTheStore) {
    auto store = makeStore();
    ComposerBar bar(*store);
    EXPECT_EQ(sendTitle(bar), u"生成建议"_s);
    EXPECT_FALSE(bar.sendButton()->isEnabled());  // nothing to send

    // A draft of nothing but spaces and line breaks counts as empty.
    store->setDraft(u"  \n "_s);
    EXPECT_FALSE(bar.sendButton()->isEnabled());
    store->setDraft(u"她说周末再说，我怎么回？"_s);
    EXPECT_TRUE(bar.sendButton()->isEnabled());
    EXPECT_TRUE(bar.composer()->canSend());

    // An attachment alone can be sent.
    store->setDraft(QString());
    PrivateEvidence evidence;
    evidence.text = u"第一行聊天内容比较长一些"_s;
    evidence.messageCount = 2;
    // The draft was cleared just before, so only the attachment can enable the button here.
    store->editConversation(*store->selectedID(), [&](Conversation& c) { c.pendingAttachment = evidence; });
    EXPECT_TRUE(bar.sendButton()->isEnabled());
    EXPECT_EQ(sendTitle(bar), u"生成建议"_s);
    // The bar itself is never shown, so isVisible() would be false for every child. isVisibleTo
    // asks whether the row would appear if the bar did.
    ASSERT_TRUE(bar.attachmentRow()->isVisibleTo(&bar));
    // The 2 comes from messageCount, not from the text, which is a single line and must not appear
    // in the label.
    EXPECT_EQ(bar.attachmentLabel()->text(), u"已附加2份私密资料 · 原文隐藏"_s);
    bar.removeAttachmentButton()->click();
    EXPECT_FALSE(bar.attachmentRow()->isVisibleTo(&bar));
    EXPECT_FALSE(store->current()->pendingAttachment);
    EXPECT_FALSE(bar.sendButton()->isEnabled());
}

TEST_F(ComposerBarTest, DemoConversationIsReadOnly) {
    auto store = makeStore();
    ComposerBar bar(*store);
    EXPECT_EQ(bar.titleLabel()->text(), u"你想问什么？"_s);
    store->loadDemo();
    EXPECT_EQ(bar.titleLabel()->text(), u"示例仅供体验，请新建自己的关系开始分析。"_s);
    EXPECT_FALSE(bar.composer()->isEditable());
    EXPECT_FALSE(bar.screenshotButton()->isEnabled());
    EXPECT_FALSE(bar.textImportButton()->isEnabled());
    EXPECT_FALSE(bar.sendButton()->isEnabled());
    // Return in the editor sends too, so the editor's own state has to be off as well as the
    // button.
    EXPECT_FALSE(bar.composer()->editor()->canSend());
    store->newConversation();
    EXPECT_TRUE(bar.composer()->isEditable());
    EXPECT_TRUE(bar.screenshotButton()->isEnabled());
}

TEST_F(ComposerBarTest, ReadingScreenshotsDisablesTheScreenshotButtonOnly) {
    // The held reader keeps the store in its reading state until the gate settles, long enough to
    // look at the buttons.
    screenshots->hold = true;
    panels->openAnswers.push_back({home.path() + u"/a.png"_s});
    auto store = makeStore();
    ComposerBar bar(*store);
    // With a draft ready to send, the disabled send button below can only come from the reading.
    store->setDraft(u"她说周末再说，我怎么回？"_s);
    bar.screenshotButton()->click();
    ASSERT_TRUE(waitUntil([&] { return store->isReading(); }));
    EXPECT_EQ(bar.screenshotButton()->text(), u"识字中…"_s);
    EXPECT_FALSE(bar.screenshotButton()->isEnabled());
    EXPECT_TRUE(bar.textImportButton()->isEnabled());
    EXPECT_FALSE(bar.sendButton()->isEnabled());
    screenshots->gate->settle();
    ASSERT_TRUE(waitUntil([&] { return !store->isReading(); }));
    EXPECT_EQ(bar.screenshotButton()->text(), u"导入截图"_s);
    EXPECT_TRUE(bar.sendButton()->isEnabled());
}

TEST_F(ComposerBarTest, PreparationShowsItsNoteAndCancelStopsItWithoutAMessage) {
    auto store = makeStore();
    connectModel(*store);
    ComposerBar bar(*store);
    store->setDraft(u"她说周末再说，我怎么回？"_s);
    bar.sendButton()->click();
    // The preparation step runs at the next turn of the event loop.
    ASSERT_TRUE(store->isPreparingAnalysis());
    EXPECT_EQ(sendTitle(bar), u"正在本机准备…"_s);
    EXPECT_FALSE(bar.sendButton()->isEnabled());
    ASSERT_TRUE(bar.progressRow()->isVisibleTo(&bar));
    EXPECT_EQ(bar.progressLabel()->text(), u"正在本机准备相关资料，原文不显示…"_s);
    EXPECT_FALSE(bar.removeAttachmentButton()->isEnabled());
    bar.cancelButton()->click();
    EXPECT_FALSE(store->isPreparingAnalysis());
    EXPECT_FALSE(bar.progressRow()->isVisibleTo(&bar));
    // Gives the queued preparation step its chance to run. Without these turns the two checks
    // below would pass even if cancelling had stopped nothing.
    spin(30);
    EXPECT_TRUE(store->current()->messages.isEmpty());
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_EQ(sendTitle(bar), u"生成建议"_s);
}

TEST_F(ComposerBarTest, ProgressLineCountsWholeSecondsEveryTickAndCancelInterrupts) {
    auto store = makeStore();
    connectModel(*store);
    ComposerBar bar(*store);
    QDateTime now;
    store->setDraft(u"她说周末再说，我怎么回？"_s);
    bar.sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return store->isBusy(); }));
    ASSERT_TRUE(store->analysisStartedAt());
    // Elapsed time is cut down to whole seconds, not rounded: 3,700 ms shows 3, and 12,999 ms
    // further down shows 12.
    now = store->analysisStartedAt()->addMSecs(3700);
    // The clock reads the local by reference, so assigning to it later moves the bar's time. The
    // label is checked with no event loop turn in between, so setting the clock must redraw it.
    bar.setClock([&] { return now; });
    EXPECT_EQ(sendTitle(bar), u"正在分析…"_s);
    EXPECT_FALSE(bar.sendButton()->isEnabled());
    EXPECT_EQ(bar.progressLabel()->text(), u"正在等待模型回复 · 3秒"_s);
    EXPECT_TRUE(bar.progressTimer()->isActive());
    EXPECT_EQ(bar.progressTimer()->interval(), 1000);
    // A tick redraws from the store's start, not from the row's appearance.
    now = store->analysisStartedAt()->addMSecs(12999);
    // Shortened only after the real interval was checked, so the test need not wait a full second
    // for a tick.
    bar.progressTimer()->setInterval(5);
    // However late the tick comes on a busy machine, it shows 12 seconds.
    EXPECT_TRUE(waitUntil([&] { return bar.progressLabel()->text() != u"正在等待模型回复 · 3秒"_s; }));
    EXPECT_EQ(bar.progressLabel()->text(), u"正在等待模型回复 · 12秒"_s);
    EXPECT_FALSE(bar.removeAttachmentButton()->isEnabled());

    // Text received before the cancel has to survive in the interrupted answer.
    engine->last()->partial(u"先别急着回"_s);
    bar.cancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    EXPECT_FALSE(bar.progressRow()->isVisibleTo(&bar));
    EXPECT_FALSE(bar.progressTimer()->isActive());
    const Conversation c = *store->current();
    ASSERT_EQ(c.messages.size(), 2);
    EXPECT_EQ(c.messages.last().generationState, GenerationState::Interrupted);
    EXPECT_EQ(c.messages.last().text, u"先别急着回"_s);
    // The question stays, so the empty draft retries it.
    EXPECT_TRUE(store->draft().isEmpty());
    // An empty draft disabled the button on a fresh store. Here the interrupted answer leaves a
    // question to retry, so it is enabled.
    EXPECT_TRUE(bar.sendButton()->isEnabled());
    EXPECT_EQ(bar.counterLabel()->text(), u"0 / 40,000"_s);
}

TEST_F(ComposerBarTest, TypingWritesTheDraftAndReturnSends) {
    auto store = makeStore();
    connectModel(*store);
    ComposerBar bar(*store);
    ComposerTextView* editor = bar.composer()->editor();
    editor->setFocus();
    // Chinese arrives as an input method's committed text.
    QInputMethodEvent commit;
    commit.setCommitString(u"怎么回"_s);
    QApplication::sendEvent(editor, &commit);
    EXPECT_EQ(store->draft(), u"怎么回"_s);
    // One commit reaches the store's draft, the conversation's saved draft and the history file
    // before sendEvent returns.
    EXPECT_EQ(store->current()->savedDraft, u"怎么回"_s);
    EXPECT_EQ(history().conversations.first().savedDraft, u"怎么回"_s);
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !engine->calls.empty(); }));
    EXPECT_TRUE(store->draft().isEmpty());
    EXPECT_TRUE(bar.composer()->text().isEmpty());
    // Answers the request and waits for the store to go idle, so the test does not end in the
    // middle of an analysis.
    engine->last()->finish({u"好的"_s, {}});
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
}

}  // namespace
