// Candidate cards and the copy editor: which actions are open when, ratings
// and what the editor copies.

#include "WindowTestSupport.h"
#include "base/TextRules.h"
#include "support/NoIconTheme.h"
#include "ui/Palette.h"
#include "ui/ReplyCandidateCard.h"
#include "ui/ReplyCopyEditor.h"
#include "ui/Symbols.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QCheckBox>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

// Adds to the window fixture a ready-made candidate and three readers: the number of saved
// ratings, the symbol a button carries and the checked state it reports. Tests compare these
// instead of the card's inner state.
class ReplyCandidateCardTest : public WindowTest {
protected:
    // The default text and style name are repeated literally in the expectations below, for the
    // clipboard, the sent message and the accessible names, so a change here must be made there
    // too.
    static ReplyCandidate candidate(const QString& text = u"好呀，那周末见。"_s) { return {0, u"自然一点"_s, text}; }
    // Needs a current conversation, since it is dereferenced unchecked. Style and feedback are
    // both optional; a profile where either is unset counts as 0.
    static int feedbackCount(const AppStore& store) {
        const std::optional<ReplyStyle> style = store.current()->profile.replyStyle;
        return style && style->feedback ? int(style->feedback->size()) : 0;
    }
    static QString symbolOf(const QPushButton* b) { return b->property("symbol").toString(); }
    // The state assistive technology reads: checkable, and whether checked.
    static bool readAsChecked(QPushButton* b) {
        // Qt owns the returned interface, so it isn't deleted here. A button without one, or one
        // that isn't checkable, also gives false.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
        return a && a->state().checkable && a->state().checked;
    }
};

TEST_F(ReplyCandidateCardTest, RewritesWaitForTheAnalysisWhileRatingsStayOpen) {
    auto store = makeStore();
    connectModel(*store);
    ReplyCandidateCard card(candidate(), *store);
    EXPECT_TRUE(card.refinementActions()->isEnabled());
    EXPECT_TRUE(card.feedbackActions()->isEnabled());

    store->setDraft(u"她说周末再说，我怎么回？"_s);
    store->requestAnalysis();
    // Read straight after the request, before events run. The rewrites have to be closed in this
    // preparing phase as well as in the busy phase awaited below.
    ASSERT_TRUE(store->isPreparingAnalysis());
    EXPECT_FALSE(card.refinementActions()->isEnabled());
    EXPECT_TRUE(card.feedbackActions()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return store->isBusy(); }));
    EXPECT_FALSE(card.shorterButton()->isEnabled());
    EXPECT_FALSE(card.rephraseButton()->isEnabled());
    EXPECT_TRUE(card.likeButton()->isEnabled());
    // The rating is saved while the answer is still outstanding; the count is read without
    // waiting.
    card.likeButton()->click();
    EXPECT_EQ(feedbackCount(*store), 1);
    // The test ends the run by hand, so the busy checks above can't race with an answer.
    engine->last()->finish({u"好的"_s, {}});
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    EXPECT_TRUE(card.refinementActions()->isEnabled());
}

TEST_F(ReplyCandidateCardTest, DemoClosesEveryActionButCopying) {
    auto store = makeStore();
    store->loadDemo();
    ReplyCandidateCard card(candidate(), *store);
    EXPECT_FALSE(card.refinementActions()->isEnabled());
    EXPECT_FALSE(card.feedbackActions()->isEnabled());
    EXPECT_TRUE(card.copyButton()->isEnabled());
    EXPECT_TRUE(card.editButton()->isEnabled());
    // The editor still opens in the demo, because copying is allowed. Only its toggle for keeping
    // the text as a rating is closed.
    card.editButton()->click();
    ASSERT_TRUE(card.editor());
    EXPECT_FALSE(card.editor()->referenceToggle()->isEnabled());
    card.editor()->cancelButton()->click();
    EXPECT_TRUE(waitUntil([&] { return !card.editor(); }));
}

TEST_F(ReplyCandidateCardTest, ButtonsCallTheStore) {
    auto store = makeStore();
    connectModel(*store);
    ReplyCandidateCard card(candidate(), *store);
    // The accessible names contain the candidate's style name, so several cards in a list can be
    // told apart by ear.
    EXPECT_EQ(card.copyButton()->accessibleName(), u"复制自然一点"_s);
    EXPECT_EQ(card.editButton()->accessibleName(), u"编辑自然一点后复制"_s);
    card.copyButton()->click();
    // Comparing the whole list also proves that one click copies once.
    EXPECT_EQ(clipboard->texts, QList<QString>{u"好呀，那周末见。"_s});
    EXPECT_EQ(store->notice(), u"已复制，可自行粘贴发送。"_s);

    // A draft in the composer refuses the rewrite.
    store->setDraft(u"还没发的草稿"_s);
    card.shorterButton()->click();
    EXPECT_EQ(store->error(), u"输入框还有草稿，请先处理草稿，再改写候选。"_s);
    // With the draft emptied, the rewrite goes through. The engine is called only later, hence the
    // wait before its last call is read.
    store->setDraft(QString());
    card.rephraseButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !engine->calls.empty(); }));
    const ChatMessage& sent = engine->last()->conversation.messages.last();
    // The message carries the instruction first and the candidate's text last, so the model sees
    // what it should rephrase.
    EXPECT_TRUE(sent.text.startsWith(ReplyCandidateCard::rephraseInstruction));
    EXPECT_TRUE(sent.text.endsWith(u"好呀，那周末见。"_s));
    engine->last()->finish({u"那就周末见呀。"_s, {}});
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
}

TEST_F(ReplyCandidateCardTest, RatingShowsForTheTextAsTheStoreSavesIt) {
    struct Case {
        const char* name;
        QString text;
    };
    // The texts differ from their saved form in padding, length or both. In the last case 299
    // characters precede a thumb with a skin tone, one visible character made of four UTF-16
    // units, so the limit of 300 falls right on it.
    const QList<Case> cases = {
        {"plain", u"好呀，那周末见。"_s},
        {"padded", u"  好呀，那周末见。\n"_s},
        {"long", QString(350, u'好')},
        {"long and padded", u"\n"_s + QString(299, u'好') + u"👍🏽"_s + QString(20, u'好')},
    };
    for (const Case& c : cases) {
        auto store = makeStore();
        ReplyCandidateCard card(candidate(c.text), *store);
        EXPECT_EQ(symbolOf(card.likeButton()), u"hand.thumbsup"_s) << c.name;
        card.likeButton()->click();
        ASSERT_EQ(feedbackCount(*store), 1) << c.name;
        // Trimming comes before cutting. In the last case, cutting first would spend one of the
        // 300 places on the line break and lose the thumb.
        EXPECT_EQ(store->current()->profile.replyStyle->feedback->first().text, text::prefix(text::trimmed(c.text), 300))
            << c.name;
        // The card holds the full text while the store holds the shortened one, so the lookup has
        // to match through the same trimming and cutting.
        EXPECT_TRUE(card.feedback()) << c.name;
        EXPECT_EQ(symbolOf(card.likeButton()), u"hand.thumbsup.fill"_s) << c.name;
        EXPECT_EQ(symbolOf(card.dislikeButton()), u"hand.thumbsdown"_s) << c.name;
        EXPECT_TRUE(readAsChecked(card.likeButton())) << c.name;
        EXPECT_FALSE(readAsChecked(card.dislikeButton())) << c.name;
        // The same rating again keeps it chosen.
        card.likeButton()->click();
        EXPECT_EQ(feedbackCount(*store), 1) << c.name;
        EXPECT_TRUE(readAsChecked(card.likeButton())) << c.name;

        // A new rating replaces the old one; only one symbol is filled.
        card.dislikeButton()->click();
        // Still one entry: the opposite rating takes the place of the first instead of being added
        // beside it.
        EXPECT_EQ(feedbackCount(*store), 1) << c.name;
        EXPECT_EQ(symbolOf(card.likeButton()), u"hand.thumbsup"_s) << c.name;
        EXPECT_EQ(symbolOf(card.dislikeButton()), u"hand.thumbsdown.fill"_s) << c.name;
        EXPECT_FALSE(readAsChecked(card.likeButton())) << c.name;
        EXPECT_TRUE(readAsChecked(card.dislikeButton())) << c.name;

        // Deleting the feedback elsewhere empties the symbol again.
        store->removeReplyFeedback(store->current()->profile.replyStyle->feedback->first().id);
        // No button was clicked here; the card follows the store's change by itself.
        EXPECT_EQ(symbolOf(card.dislikeButton()), u"hand.thumbsdown"_s) << c.name;
        EXPECT_FALSE(readAsChecked(card.dislikeButton())) << c.name;
        store.reset();
        QDir(folder).removeRecursively();
    }
}

// What the user sees: the drawn buttons change with the saved rating, also on
// a desktop without any icon theme.
TEST_F(ReplyCandidateCardTest, SavedRatingIsDrawnFilledWithoutAnIconTheme) {
    // Stays in force for its lifetime, so it is made before the card and outlives it.
    const NoIconTheme noTheme;
    auto store = makeStore();
    ReplyCandidateCard card(candidate(), *store);
    card.resize(560, 200);
    card.show();
    const QSize side(16, 16);
    const auto drawn = [&](const QPushButton* b) { return b->icon().pixmap(side).toImage(); };
    const auto symbol = [&](const char16_t* name) {
        return Symbols::icon(QString::fromUtf16(name), Palette::accent()).pixmap(side).toImage();
    };
    // Two null images compare equal, so without this check the comparisons below could pass with
    // nothing drawn.
    ASSERT_FALSE(symbol(u"hand.thumbsup").isNull());
    EXPECT_EQ(drawn(card.likeButton()), symbol(u"hand.thumbsup"));
    EXPECT_EQ(drawn(card.dislikeButton()), symbol(u"hand.thumbsdown"));
    const QImage likeBefore = card.likeButton()->grab().toImage();
    const QImage dislikeBefore = card.dislikeButton()->grab().toImage();

    card.likeButton()->click();
    EXPECT_EQ(drawn(card.likeButton()), symbol(u"hand.thumbsup.fill"));
    EXPECT_EQ(drawn(card.dislikeButton()), symbol(u"hand.thumbsdown"));
    EXPECT_NE(card.likeButton()->grab().toImage(), likeBefore);

    card.dislikeButton()->click();
    EXPECT_EQ(drawn(card.likeButton()), symbol(u"hand.thumbsup"));
    EXPECT_EQ(drawn(card.dislikeButton()), symbol(u"hand.thumbsdown.fill"));
    // The whole button is compared, not just its icon, so a leftover checked background would fail
    // here too.
    EXPECT_EQ(card.likeButton()->grab().toImage(), likeBefore);
    EXPECT_NE(card.dislikeButton()->grab().toImage(), dislikeBefore);

    // Deleted in the feedback list: back to the outline.
    store->removeReplyFeedback(store->current()->profile.replyStyle->feedback->first().id);
    EXPECT_EQ(card.dislikeButton()->grab().toImage(), dislikeBefore);
}

TEST_F(ReplyCandidateCardTest, OtherCandidateTextDoesNotShowTheRating) {
    auto store = makeStore();
    // One missing character is enough: a rating belongs to the whole text, not to a similar one or
    // a shared beginning.
    store->recordReplyFeedback(u"好呀，那周末见"_s, true);  // without the full stop
    ReplyCandidateCard card(candidate(), *store);
    EXPECT_FALSE(card.feedback());
    EXPECT_EQ(symbolOf(card.likeButton()), u"hand.thumbsup"_s);
}

TEST_F(ReplyCandidateCardTest, CopyEditorCopiesTheEditedTextAndRatesOnlyWhenAsked) {
    auto store = makeStore();
    ReplyCandidateCard card(candidate(), *store);
    card.editButton()->click();
    ReplyCopyEditor* editor = card.editor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->editedText(), u"好呀，那周末见。"_s);
    EXPECT_FALSE(editor->referenceToggle()->isChecked());
    EXPECT_TRUE(editor->copyButton()->isDefault());

    editor->textEditor()->setPlainText(u" \n\t "_s);
    EXPECT_FALSE(editor->copyButton()->isEnabled());
    editor->textEditor()->setPlainText(u"  好呀，周末见\n第二行 "_s);
    ASSERT_TRUE(editor->copyButton()->isEnabled());
    editor->copyButton()->click();
    // Outer spaces and the line break reach the clipboard as typed; blankness only decides whether
    // copying is open.
    EXPECT_EQ(clipboard->texts, QList<QString>{u"  好呀，周末见\n第二行 "_s});
    EXPECT_EQ(store->notice(), u"已复制，可自行粘贴发送。"_s);
    EXPECT_EQ(feedbackCount(*store), 0);
    // The editor goes away once events run, so the old pointer must not be used after this. The
    // second round fetches a new one.
    EXPECT_TRUE(waitUntil([&] { return !card.editor(); }));
    EXPECT_EQ(card.candidate().text, u"好呀，那周末见。"_s);

    card.editButton()->click();
    editor = card.editor();
    ASSERT_TRUE(editor);
    EXPECT_FALSE(editor->referenceToggle()->isChecked());  // starts off every time
    editor->textEditor()->setPlainText(u" 好呀，周末见 "_s);
    editor->referenceToggle()->setChecked(true);
    editor->copyButton()->click();
    EXPECT_EQ(clipboard->texts.last(), u" 好呀，周末见 "_s);
    ASSERT_EQ(feedbackCount(*store), 1);
    // The same text is stored without its outer spaces, although the clipboard kept them.
    EXPECT_EQ(store->current()->profile.replyStyle->feedback->first().text, u"好呀，周末见"_s);
    EXPECT_TRUE(store->current()->profile.replyStyle->feedback->first().liked);
    EXPECT_EQ(store->notice(), u"已记录当前关系的口吻反馈。可在“背景与口吻”查看或删除。"_s);
}

TEST_F(ReplyCandidateCardTest, EditorSurvivesUnrelatedChangesAndClosesOnAnotherSelection) {
    auto store = makeStore();
    ReplyCandidateCard card(candidate(), *store);
    card.editButton()->click();
    ASSERT_TRUE(card.editor());
    // Turns null when the editor is deleted, so the later wait sees this very editor go.
    QPointer<ReplyCopyEditor> editor = card.editor();
    store->setDraft(u"别的草稿"_s);
    store->setNotice(u"提示"_s);
    store->profileBinding(ProfileField::Goal).set(u"重新联系"_s);
    // The card is never shown, so a visible editor must be a window of its own.
    EXPECT_TRUE(editor && editor->isVisible());

    store->newConversation();
    EXPECT_TRUE(waitUntil([&] { return !editor; }));
    EXPECT_TRUE(clipboard->texts.isEmpty());
}

TEST_F(ReplyCandidateCardTest, NarrowCardStacksItsActionGroups) {
    auto store = makeStore();
    QWidget list;
    auto* column = new QVBoxLayout(&list);
    // The list owns the card. The store is declared before the list and so outlives both.
    auto* card = new ReplyCandidateCard(candidate(), *store, &list);
    column->addWidget(card);
    list.resize(900, 400);
    list.show();
    EXPECT_FALSE(card->actionsStacked());
    // The list may be narrower than the two groups side by side.
    const int sideBySide = card->refinementActions()->sizeHint().width() + card->feedbackActions()->sizeHint().width();
    // If the minimum were the width of both groups side by side, a layout could never make the
    // card narrow enough to stack them.
    EXPECT_LT(card->minimumSizeHint().width(), sideBySide);
    list.resize(card->minimumSizeHint().width() + 20, 400);
    // The choice to stack is made during the resize itself; the groups' positions are read only
    // after events have run.
    EXPECT_TRUE(card->actionsStacked());
    spin(10);
    // The groups overlap horizontally and the ratings start lower, which together means below, not
    // beside.
    EXPECT_LT(card->feedbackActions()->geometry().left(), card->refinementActions()->geometry().right());
    EXPECT_GT(card->feedbackActions()->geometry().top(), card->refinementActions()->geometry().top());
    list.resize(900, 400);
    EXPECT_FALSE(card->actionsStacked());
}

}  // namespace
