/*
 * Feeds hand-made ChatMessage values to MessageView and checks what a reader would see, finding
 * each part of the view by its object name. An unfinished message is expected as one body under a
 * state label. A finished reply with candidates becomes cards plus commentary, and one without
 * candidates stays a single body. The role then decides which title, buttons and notes appear.
 * Most tests build a new view per message, but the streaming test pushes successive versions
 * through setMessage() on one view, so its steps depend on their order. The last test needs no
 * widget and checks only how a reply is matched to its question.
 */
#include "support/Messages.h"
#include "ui/MarkdownBody.h"
#include "ui/MessageView.h"
#include "ui/SelectableText.h"

#include <QLabel>
#include <QSignalSpy>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Gives UTF-8, so results compare directly with the narrow Chinese literals and a failed check
// prints readable text.
std::string s(const QString& t) { return t.toStdString(); }

// A lead-in line, three numbered headings with a quoted reply each, and a closing piece of advice.
// The streaming test relies on exactly three cards coming out of it and on the advice ending up in
// the commentary.
const QString threeCandidates =
    u"先给你三条。\n\n### 1. 自然一点\n“好呀，周六见。”\n\n### 2. 轻松一点\n“行呀，周六一起去。”\n\n### 3. "
    u"直接一点\n“那就定周六吧。”\n\n选择建议：第一条就够。"_s;

template <typename T>
T* part(const MessageView& view, const char* name) {
    // The search covers all descendants and needs both the type and the object name to match,
    // otherwise it returns null. Renaming an object in the view therefore breaks these tests at
    // run time, not when compiling.
    return view.findChild<T*>(QString::fromLatin1(name));
}

// The views are never put on screen, so isVisible() would be false for everything. isVisibleTo()
// asks whether the widget would appear if the view did. Null counts as not shown, so a negative
// check accepts a part that is hidden as well as one that does not exist.
bool shown(const MessageView& view, QWidget* w) { return w && w->isVisibleTo(&view); }

TEST(MessageViewState, LabelsFollowTheGenerationState) {
    struct Case {
        // An open enum also takes values made from a name: the last case uses "paused" and expects
        // the same label as Interrupted.
        OpenEnum<GenerationState> state;
        const char* label;
    } cases[] = {
        {GenerationState::Generating, "正在生成 · 内容尚未完成"},
        {GenerationState::Failed, "生成失败 · 以下是已收到的部分"},
        {GenerationState::Interrupted, "生成已中断 · 以下内容不完整"},
        {json::named<GenerationState>(u"paused"_s), "生成已中断 · 以下内容不完整"},
    };
    for (const Case& c : cases) {
        // The same text and question give three cards once the state is cleared in the streaming
        // test, so it is the state alone that holds the cards back here.
        MessageView view(message(MessageRole::Assistant, threeCandidates, c.state), u"帮我回一下"_s);
        auto* label = part<QLabel>(view, "stateLabel");
        ASSERT_TRUE(shown(view, label));
        EXPECT_EQ(s(label->text()), c.label);
        // Unfinished text is shown whole, never split into candidate cards.
        EXPECT_TRUE(shown(view, part<MarkdownBody>(view, "body")));
        EXPECT_EQ(s(part<MarkdownBody>(view, "body")->text()), s(threeCandidates));
        EXPECT_FALSE(shown(view, part<QWidget>(view, "candidates")));
    }
    MessageView complete(message(MessageRole::Assistant, u"完整回答"_s));
    EXPECT_FALSE(shown(complete, part<QLabel>(complete, "stateLabel")));
}

// One message grows step by step in one view. The card counter runs on through the whole test, so
// each expected count includes the earlier steps.
TEST(MessageViewState, StreamingUpdatesTheSameWidgetsInPlace) {
    ChatMessage m = message(MessageRole::Assistant, QString(), GenerationState::Generating);
    MessageView view(m, u"帮我回一下"_s);
    int cardsBuilt = 0;
    // Counting the calls shows when cards are built, while the object name "card" lets
    // findChildren() count those that still exist. The two numbers differ once cards have been
    // replaced.
    view.setCandidateCardFactory([&cardsBuilt](const ReplyCandidate& c, QWidget* parent) {
        ++cardsBuilt;
        auto* card = new QLabel(c.label, parent);
        card->setObjectName(u"card"_s);
        return card;
    });
    MarkdownBody* body = part<MarkdownBody>(view, "body");
    auto* copy = part<QToolButton>(view, "copyButton");
    EXPECT_FALSE(copy->isEnabled());

    m.text = u"先给你三条。\n\n### 1. 自然一点"_s;
    view.setMessage(m, u"帮我回一下"_s);
    // The same pointer as before the update proves that the body was refilled and not rebuilt.
    EXPECT_EQ(part<MarkdownBody>(view, "body"), body);
    EXPECT_EQ(s(body->text()), s(m.text));
    EXPECT_TRUE(copy->isEnabled());
    // The memory-suggestion block never reaches the screen, even half-received.
    m.text = threeCandidates + u"\n<tdr-mem"_s;
    view.setMessage(m, u"帮我回一下"_s);
    // The cut-off tag is dropped together with the line break before it, so the text equals
    // threeCandidates exactly.
    EXPECT_EQ(s(body->text()), s(threeCandidates));
    EXPECT_EQ(cardsBuilt, 0);

    // With no state the message counts as finished: the body gives way to three cards and the
    // commentary, although the text is unchanged.
    m.generationState.reset();
    view.setMessage(m, u"帮我回一下"_s);
    EXPECT_FALSE(shown(view, part<QLabel>(view, "stateLabel")));
    EXPECT_FALSE(shown(view, body));
    EXPECT_EQ(cardsBuilt, 3);
    EXPECT_EQ(view.findChildren<QLabel*>(u"card"_s).size(), 3);
    auto* commentary = part<MarkdownBody>(view, "commentary");
    ASSERT_TRUE(shown(view, commentary));
    EXPECT_TRUE(commentary->text().contains(u"选择建议：第一条就够。"_s));

    // An unrelated update keeps the cards (and whatever state they hold).
    m.references = {u"边界感"_s};
    view.setMessage(m, u"帮我回一下"_s);
    EXPECT_EQ(cardsBuilt, 3);
    // New candidates replace them.
    m.text = u"### 1. 自然一点\n“好的。”\n\n### 2. 轻松一点\n“嗯。”"_s;
    view.setMessage(m, u"帮我回一下"_s);
    // Three old cards plus two new ones make five built. Only two may remain as children when
    // setMessage() returns. Leaving the old ones to deleteLater() alone would not do, as they
    // would still be found until the event loop runs.
    EXPECT_EQ(cardsBuilt, 5);
    EXPECT_EQ(view.findChildren<QLabel*>(u"card"_s).size(), 2);
}

TEST(MessageViewState, BlankCommentaryIsNotShownAndNoCandidatesShowsTheWholeReply) {
    MessageView cardsOnly(message(MessageRole::Assistant, u"### 1. 自然一点\n“好呀。”\n\n### 2. 轻松一点\n“行呀。”\n\n\n"_s),
                          u"帮我回一下"_s);
    // Both facts are preconditions: without candidates, or with real commentary, the visibility
    // checks below would test a different case.
    ASSERT_FALSE(cardsOnly.presentation().candidates.isEmpty());
    ASSERT_TRUE(cardsOnly.presentation().commentary.trimmed().isEmpty());
    EXPECT_TRUE(shown(cardsOnly, part<QWidget>(cardsOnly, "candidates")));
    EXPECT_FALSE(shown(cardsOnly, part<MarkdownBody>(cardsOnly, "commentary")));

    MessageView whole(message(MessageRole::Assistant, u"先别急着回复，**观察**两天。"_s), u"怎么办"_s);
    EXPECT_TRUE(whole.presentation().candidates.isEmpty());
    ASSERT_TRUE(shown(whole, part<MarkdownBody>(whole, "body")));
    // shownText() is the rendered text, so the asterisks around the bold word are gone, whereas
    // text() is compared with Markdown source elsewhere.
    EXPECT_EQ(s(part<MarkdownBody>(whole, "body")->shownText()), "先别急着回复，观察两天。");
    EXPECT_FALSE(shown(whole, part<QWidget>(whole, "candidates")));
}

TEST(MessageViewRoles, UserAssistantAndOtherRoles) {
    ChatMessage question = message(MessageRole::User, u"他说 **周六** 见 <b>吗</b>"_s);
    // The 3 must turn up in the note, while the quoted original must turn up in no label.
    question.privateEvidence = PrivateEvidence{u"隐藏原文"_s, 3, 1, {}};
    MessageView user(question);
    EXPECT_EQ(s(part<QLabel>(user, "title")->text()), "我的问题");
    // The question is plain text: no Markdown, no markup.
    ASSERT_TRUE(shown(user, part<SelectableText>(user, "userText")));
    EXPECT_EQ(s(part<SelectableText>(user, "userText")->shownText()), "他说 **周六** 见 <b>吗</b>");
    EXPECT_FALSE(shown(user, part<MarkdownBody>(user, "body")));
    EXPECT_FALSE(shown(user, part<QToolButton>(user, "copyButton")));
    ASSERT_TRUE(shown(user, part<QLabel>(user, "evidenceNote")));
    EXPECT_EQ(s(part<QLabel>(user, "evidenceNote")->text()), "已使用3条私密参考，原文不展示");
    // Keeps the loop below from passing merely because there were no labels to look at.
    EXPECT_FALSE(user.findChildren<QLabel*>().size() == 0);
    for (QLabel* l : user.findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains(u"隐藏原文"_s));

    ChatMessage answer = message(MessageRole::Assistant, u"回答"_s);
    answer.references = {u"冲突修复"_s, u"边界感"_s};
    MessageView assistant(answer);
    EXPECT_EQ(s(part<QLabel>(assistant, "title")->text()), "Tandril的建议");
    EXPECT_TRUE(shown(assistant, part<QToolButton>(assistant, "copyButton")));
    ASSERT_TRUE(shown(assistant, part<QLabel>(assistant, "references")));
    EXPECT_EQ(s(part<QLabel>(assistant, "references")->text()), "本次参考 · 冲突修复、边界感");
    EXPECT_FALSE(shown(assistant, part<QLabel>(assistant, "evidenceNote")));
    EXPECT_FALSE(shown(assistant, part<SelectableText>(assistant, "userText")));

    // Copied from the answer with its references, so their absence below comes from the role and
    // not from missing data.
    ChatMessage system = answer;
    system.role = json::named<MessageRole>(u"system"_s);
    MessageView other(system);
    EXPECT_EQ(s(part<QLabel>(other, "title")->text()), "Tandril的建议");
    EXPECT_TRUE(shown(other, part<MarkdownBody>(other, "body")));
    EXPECT_FALSE(shown(other, part<QToolButton>(other, "copyButton")));
    EXPECT_FALSE(shown(other, part<QLabel>(other, "references")));
}

TEST(MessageViewRoles, CopyButtonCopiesTheVisibleReply) {
    MessageView view(message(MessageRole::Assistant, u"可见部分\n<tdr-memory>{\"items\":[]}</tdr-memory>"_s));
    // The spy has to be connected before the click, as it records only signals emitted after that.
    QSignalSpy copied(&view, &MessageView::copyRequested);
    part<QToolButton>(view, "copyButton")->click();
    ASSERT_EQ(copied.count(), 1);
    EXPECT_EQ(s(copied.at(0).at(0).toString()), "可见部分");

    // Whitespace alone counts as nothing to copy.
    MessageView empty(message(MessageRole::Assistant, u"  \n"_s, GenerationState::Generating));
    EXPECT_FALSE(part<QToolButton>(empty, "copyButton")->isEnabled());
}

TEST(MessageViewSource, QuestionIsTheNearestEarlierUserMessage) {
    Conversation conversation;
    ChatMessage first = message(MessageRole::User, u"第一问"_s);
    ChatMessage firstAnswer = message(MessageRole::Assistant, u"第一答"_s);
    ChatMessage second = message(MessageRole::User, u"第二问"_s);
    ChatMessage note = message(json::named<MessageRole>(u"system"_s), u"旁注"_s);
    ChatMessage secondAnswer = message(MessageRole::Assistant, u"第二答"_s);
    ChatMessage orphan = message(MessageRole::Assistant, u"不在会话中"_s);
    ChatMessage leading = message(MessageRole::Assistant, u"开场"_s);
    // The note sits between the second question and its answer, so the search has to step over a
    // message that is not the user's. The orphan is left out on purpose. The list holds copies, so
    // a message cannot be matched by its address.
    conversation.messages = {leading, first, firstAnswer, second, note, secondAnswer};
    struct Case {
        const ChatMessage& m;
        const Conversation* c;
        const char* question;
    } cases[] = {
        {firstAnswer, &conversation, "第一问"},
        {secondAnswer, &conversation, "第二问"},
        {leading, &conversation, ""},
        {orphan, &conversation, ""},
        {second, &conversation, ""},
        {note, &conversation, ""},
        {secondAnswer, nullptr, ""},
    };
    // An empty result is expected when no user message comes earlier, when the message is not in
    // the conversation, when it is not an assistant's, and when there is no conversation.
    for (const Case& c : cases) EXPECT_EQ(s(MessageView::sourceQuestion(c.m, c.c)), c.question) << s(c.m.text);
}

}  // namespace
