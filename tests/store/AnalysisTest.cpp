/*
 * Takes AppStore through whole analyses against a scripted engine: the checks before a request,
 * the local preparation, the saved placeholder, the engine call, the partial texts and the answer,
 * failure or stop. Most of this runs on through the event loop, so a test calls the store, waits
 * with waitUntil or spin, and then looks at the conversation, the messages to the user and the
 * written history. ScriptedCall leaves it to the test when the engine speaks and how it ends.
 * Other tests cover rewrites with their deadline, refusals that keep the draft, and questions
 * answered without a model.
 */
#include "support/store/StoreTest.h"

#include <QSignalSpy>

namespace {

// The question the store sends when an attachment goes out with an empty draft.
const QString attachmentOnly = u"请帮我分析这些资料，并给出下一步建议。"_s;
const QString stopNotice = u"已停止等待，已显示的内容标为未完成。问题与待发附件已保留，可重新生成；服务方可能仍在处理原请求。"_s;
// The text names 45 seconds whatever deadline a test has set, so it can be compared as it stands
// even after the deadline is shortened.
const QString timeoutError = u"改写等待超过45秒，已停止等待。原候选和已收到的内容已保留，可点击生成建议重试。"_s;

// Redactions are the strings that must not appear in an answer; without any, the evidence is
// merely carried along.
PrivateEvidence evidence(const QString& text, QList<QString> redactions = {}) {
    PrivateEvidence e;
    e.text = text;
    e.messageCount = 1;
    e.redactions = std::move(redactions);
    return e;
}

}  // namespace

// Gives each test a fresh store with a connected model. The store is held by pointer so that a
// test can destroy it while a call is still running, and tests that want a refusal take the keys
// out of the engine again.
class AnalysisTest : public StoreTest {
public:
    std::unique_ptr<AppStore> store;
    void SetUp() override {
        StoreTest::SetUp();
        store = makeStore();
        connectModel(*store);
    }
    // Needs a selected conversation, since the selection is dereferenced without a check.
    QUuid id() const { return *store->selectedID(); }
    // Looks up the first conversation anew on each call, so a test sees the current state after
    // every step. A reference kept across a change of the list could go stale.
    const Conversation& entry() const { return store->conversations().first(); }
    // Sends the draft and waits for the engine call.
    std::shared_ptr<ScriptedCall> send(const QString& draft) {
        // Counting the calls beforehand keeps an earlier call from being taken for the new one.
        const size_t before = engine->calls.size();
        store->setDraft(draft);
        store->requestAnalysis();
        // A timeout comes back as null because ASSERT macros cannot be used in a function that
        // returns a value. Callers therefore check the pointer before they use it.
        if (!waitUntil([&] { return engine->calls.size() > before; })) return nullptr;
        return engine->last();
    }
    void finishAndWait(const std::shared_ptr<ScriptedCall>& call, const QString& text, QList<QString> refs = {}) {
        call->finish(AnalysisResponse{text, refs});
        // The store takes in the answer through the event loop, so nothing may be checked before
        // it stops being busy. A timeout here leaves only this helper; the test itself goes on.
        ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    }
    // The busy flag, the start time and the task have to be cleared together; one left behind
    // would make the store look half finished.
    void expectIdle() {
        EXPECT_FALSE(store->isBusy());
        EXPECT_FALSE(store->analysisStartedAt().has_value());
        EXPECT_FALSE(store->hasAnalysisTask());
    }
};

TEST_F(AnalysisTest, AttachmentAloneSendsTheFixedQuestionWithItsEvidence) {
    const PrivateEvidence attached = evidence(u"资料正文"_s);
    store->editConversation(id(), [&](Conversation& c) { c.pendingAttachment = attached; });
    ASSERT_TRUE(store->canAnalyze());
    // Returns while the evidence is still being prepared, which is why the preparing state can be
    // checked on the next line without waiting.
    store->requestAnalysis();
    EXPECT_TRUE(store->isPreparingAnalysis());
    EXPECT_EQ(store->analysisProgress(QDateTime::currentDateTimeUtc()), u"正在本机准备相关资料，原文不显示…");
    ASSERT_TRUE(waitUntil([&] { return !engine->calls.empty(); }));
    auto call = engine->last();
    EXPECT_FALSE(store->isPreparingAnalysis());
    EXPECT_FALSE(store->preparationNote().has_value());

    // The engine gets the question as the last message and no placeholder.
    ASSERT_EQ(call->conversation.messages.size(), 1);
    EXPECT_EQ(call->conversation.messages.last().text, attachmentOnly);
    EXPECT_EQ(call->conversation.messages.last().privateEvidence, attached);
    EXPECT_EQ(call->key, u"sk-test");
    // The conversation has two messages while the engine was given one: the second is the empty
    // placeholder the answer will fill.
    ASSERT_EQ(entry().messages.size(), 2);
    EXPECT_EQ(entry().messages[1].generationState, GenerationState::Generating);
    EXPECT_TRUE(store->isBusy());
    EXPECT_TRUE(store->analysisStartedAt().has_value());
    // The placeholder is on disk before the engine is asked; evidence never is.
    const ConversationSnapshot file = history();
    ASSERT_EQ(file.conversations.first().messages.size(), 2);
    EXPECT_FALSE(file.conversations.first().messages[0].privateEvidence.has_value());
    // Sending has emptied the draft on disk too, in the same state that already shows the
    // placeholder.
    EXPECT_EQ(file.conversations.first().savedDraft, u""_s);

    finishAndWait(call, u"好的"_s, {u"文章甲"_s});
    EXPECT_EQ(entry().messages[1].text, u"好的");
    EXPECT_EQ(entry().messages[1].references, QList<QString>{u"文章甲"_s});
    EXPECT_FALSE(entry().messages[1].generationState.has_value());
    // The attachment is let go only now that the answer is complete; a failure or a stop would
    // have kept it.
    EXPECT_FALSE(entry().pendingAttachment.has_value());
    expectIdle();
}

// Each partial holds the whole text so far, not an addition. The store cleans it first and
// compares it with what is shown: "你好\n<tdr-mem" shrinks to 你好, which is already there, so no
// write follows.
TEST_F(AnalysisTest, PartialsAreSavedOnlyWhenTheShownTextChanges) {
    auto call = send(u"她说周六有空"_s);
    ASSERT_TRUE(call);
    struct Step {
        QString partial;
        QString shown;
        int writes;
    } steps[] = {
        {u"你好"_s, u"你好"_s, 1},
        {u"你好  \n"_s, u"你好"_s, 0},        // trimmed away
        {u"你好\n<tdr-mem"_s, u"你好"_s, 0},  // the start of the memory tag is never shown
        {u"你好，周六见"_s, u"你好，周六见"_s, 1},
        {u"你好，周六见\n<tdr-memory>{\"items\""_s, u"你好，周六见"_s, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.partial.toStdString());
        const int before = writer->writes;
        call->partial(s.partial);
        EXPECT_EQ(entry().messages.last().text, s.shown);
        // Checked without waiting, so the write has to happen within the call to partial.
        EXPECT_EQ(writer->writes - before, s.writes);
    }
    EXPECT_EQ(history().conversations.first().messages.last().text, u"你好，周六见");
    finishAndWait(call, u"你好，周六见"_s);
    // A partial that arrives after completion changes nothing.
    const int before = writer->writes;
    call->partial(u"迟到的内容"_s);
    EXPECT_EQ(entry().messages.last().text, u"你好，周六见");
    EXPECT_EQ(writer->writes, before);
}

// Keys typed while an answer streams in and the partial texts between them
// are each one durable write, in the order they came: none is held back for
// the next, and none is folded into another.
TEST_F(AnalysisTest, KeysTypedDuringAStreamAreWrittenInOrderBetweenThePartialTexts) {
    auto call = send(u"她说周六有空"_s);
    ASSERT_TRUE(call);
    // Sending has already caused writes, so the six expected ones are counted from here.
    const qsizetype first = writer->written.size();
    const QString partials[] = {u"先"_s, u"先问她"_s, u"先问她哪天有空"_s};
    const QString typed[] = {u"好"_s, u"好的"_s, u"好的，"_s};
    for (int i = 0; i < 3; ++i) {
        call->partial(partials[i]);
        store->setDraft(typed[i]);
    }
    ASSERT_EQ(writer->written.size() - first, 6);
    // Even writes come from a partial and odd ones from a key. Write 3 thus holds partials[1] and
    // typed[1], while write 2 holds partials[1] with the draft still at typed[0].
    for (int w = 0; w < 6; ++w) {
        SCOPED_TRACE(w);
        const Conversation c = ConversationSnapshot::decode(writer->written[first + w].bytes).conversations.first();
        EXPECT_EQ(c.messages.last().text, partials[w / 2]);
        // Before the first key the draft is empty. An absent draft and an empty one both pass,
        // since a null QString equals an empty one.
        EXPECT_EQ(c.savedDraft.value_or(QString()), w % 2 ? typed[w / 2] : w == 0 ? QString() : typed[w / 2 - 1]);
    }
    finishAndWait(call, u"先问她哪天有空"_s);
}

TEST_F(AnalysisTest, PrivateStringsNeverShowInPartialsOrTheAnswer) {
    const QString secret = u"第一行聊天内容比较长一些"_s;
    store->editConversation(id(), [&](Conversation& c) { c.pendingAttachment = evidence(u"私密：\n"_s + secret, {secret}); });
    auto call = send(u"帮我看看"_s);
    ASSERT_TRUE(call);
    // The partial breaks off inside the private string. Waiting for the full string would already
    // have shown its beginning, so even the first three characters must be held back.
    call->partial(u"她说" + secret.left(5));
    EXPECT_FALSE(entry().messages.last().text.contains(secret.left(3)));
    call->partial(u"她说" + secret + u"，然后");
    EXPECT_FALSE(entry().messages.last().text.contains(secret));
    finishAndWait(call, u"她说" + secret + u"。");
    EXPECT_FALSE(entry().messages.last().text.contains(secret));
    // The searched words end the private string, and the evidence text contains them as well.
    // Their absence shows that neither the answer nor the evidence brought them into the file.
    EXPECT_FALSE(QString::fromUtf8(historyBytes()).contains(u"比较长一些"));
}

TEST_F(AnalysisTest, MemorySuggestionsJoinTheWaitingListOnceAndAtMostTwenty) {
    RelationshipMemory confirmed;
    confirmed.text = u"喜欢爬山"_s;
    confirmed.kind = u"fact"_s;
    QList<RelationshipMemory> waiting;
    // Nineteen waiting entries leave room for just one more, so two new ones push the list over
    // its limit.
    for (int i = 0; i < 19; ++i) {
        RelationshipMemory m;
        m.text = u"旧建议"_s + QString::number(i);
        m.kind = u"fact"_s;
        waiting.append(m);
    }
    store->editConversation(id(), [&](Conversation& c) {
        c.profile.memories = QList<RelationshipMemory>{confirmed};
        c.pendingMemories = waiting;
    });
    // Contains the quotes of all three suggestions, so none of them falls out for want of a
    // source.
    auto call = send(u"她喜欢爬山，周六有空，也养了猫，还在学吉他"_s);
    ASSERT_TRUE(call);
    const QString block =
        uR"(<tdr-memory>{"items":[{"text":"喜欢爬山","quote":"喜欢爬山","kind":"fact"},{"text":"周六有空","quote":"周六有空","kind":"progress"},{"text":"养了猫","quote":"养了猫","kind":"fact"}]}</tdr-memory>)"_s;
    finishAndWait(call, u"可以约她周末。\n"_s + block);
    EXPECT_EQ(entry().messages.last().text, u"可以约她周末。");
    const QList<RelationshipMemory> now = entry().pendingMemories.value();
    // 喜欢爬山 is already confirmed and is not added. The other two make 19 + 2 = 21, and 旧建议0 leaves
    // to bring the list back to twenty.
    ASSERT_EQ(now.size(), 20);
    EXPECT_EQ(now[0].text, u"旧建议1");  // the oldest one fell out
    EXPECT_EQ(now[17].text, u"旧建议18");
    EXPECT_EQ(now[18].text, u"周六有空");
    EXPECT_EQ(now[18].kind, u"progress");
    EXPECT_EQ(now[19].text, u"养了猫");
    // The source is the user's question and not the answer that carried the suggestion.
    EXPECT_EQ(now[18].sourceMessageID, entry().messages[0].id);
}

TEST_F(AnalysisTest, EvidenceOrRewriteAddsNoMemorySuggestions) {
    const QString reply =
        u"好。\n"_s + uR"(<tdr-memory>{"items":[{"text":"周六有空","quote":"周六有空","kind":"fact"}]}</tdr-memory>)"_s;
    // The quote does occur in the question, so the evidence sent along is what keeps the
    // suggestion out.
    store->editConversation(id(), [&](Conversation& c) { c.pendingAttachment = evidence(u"资料"_s); });
    auto call = send(u"她周六有空"_s);
    ASSERT_TRUE(call);
    finishAndWait(call, reply);
    EXPECT_FALSE(entry().pendingMemories.has_value());

    // The candidate holds the quoted words too, so a missing quote cannot be the reason that the
    // rewrite adds nothing.
    store->refineReply(u"周六有空吗"_s, u"更自然一点："_s);
    ASSERT_TRUE(waitUntil([&] { return engine->calls.size() == 2; }));
    EXPECT_TRUE(store->analysisIsRefinement());
    finishAndWait(engine->last(), reply);
    EXPECT_FALSE(entry().pendingMemories.has_value());
    EXPECT_EQ(store->notice(), u"改写完成，结果已显示在会话下方。"_s);
}

TEST_F(AnalysisTest, AnAttachmentReplacedWhileGeneratingStaysPending) {
    store->editConversation(id(), [&](Conversation& c) { c.pendingAttachment = evidence(u"第一份"_s); });
    auto call = send(u"看看"_s);
    ASSERT_TRUE(call);
    const PrivateEvidence second = evidence(u"第二份"_s);
    store->editConversation(id(), [&](Conversation& c) { c.pendingAttachment = second; });
    finishAndWait(call, u"答"_s);
    // Completion clears only the attachment that went out with the question. Clearing whatever is
    // pending would lose the second one, which was never sent.
    EXPECT_EQ(entry().pendingAttachment, second);
}

TEST_F(AnalysisTest, FailureKeepsTheQuestionAndAnEmptyDraftResendsIt) {
    const PrivateEvidence attached = evidence(u"资料"_s);
    auto call = send(u"怎么回她"_s);
    ASSERT_TRUE(call);
    call->partial(u"先"_s);
    call->fail(CoachError(u"服务不可用"_s));
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    EXPECT_EQ(entry().messages.last().generationState, GenerationState::Failed);
    EXPECT_EQ(entry().messages.last().text, u"先");
    // The engine's own words follow a fixed opening that tells the user what has been kept.
    EXPECT_EQ(store->error(), u"生成未完成，问题与待发附件已保留。服务不可用"_s);
    expectIdle();

    // Retry with an attachment pending: the old question carries it.
    store->editConversation(id(), [&](Conversation& c) { c.pendingAttachment = attached; });
    EXPECT_TRUE(store->canAnalyze());
    // With an empty draft the last question is sent again and no second copy of it is added.
    auto retry = send(QString());
    ASSERT_TRUE(retry);
    // The engine sees the question and the failed answer. The store has three messages, because
    // the new placeholder is kept out of the call as before.
    ASSERT_EQ(retry->conversation.messages.size(), 2);
    EXPECT_EQ(retry->conversation.messages[0].text, u"怎么回她");
    EXPECT_EQ(retry->conversation.messages[0].privateEvidence, attached);
    EXPECT_EQ(retry->conversation.messages[1].generationState, GenerationState::Failed);
    ASSERT_EQ(entry().messages.size(), 3);
    EXPECT_EQ(entry().messages[2].generationState, GenerationState::Generating);
    finishAndWait(retry, u"这样回"_s);

    // A completed answer ends retryability.
    store->editConversation(id(), [](Conversation& c) { c.pendingAttachment.reset(); });
    // With no draft, no attachment and a complete last answer, there is nothing left to send.
    EXPECT_FALSE(store->canAnalyze());
}

TEST_F(AnalysisTest, RetryWithoutAttachmentReusesTheQuestionsOwnEvidence) {
    const PrivateEvidence own = evidence(u"原资料"_s);
    store->editConversation(id(), [&](Conversation& c) {
        ChatMessage asked = message(MessageRole::User, u"旧问题"_s);
        asked.privateEvidence = own;
        // Builds the state after an interrupted answer by hand, with the evidence on the question
        // itself and no attachment pending.
        c.messages = {asked, message(MessageRole::Assistant, u""_s, GenerationState::Interrupted)};
    });
    // A draft of spaces counts as empty and so starts a retry.
    auto call = send(u"  "_s);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->conversation.messages.size(), 2);
    EXPECT_EQ(call->conversation.messages[0].privateEvidence, own);
    call->fail(CoachError(u"x"_s));
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
}

TEST_F(AnalysisTest, StoppingMarksInterruptedAndLeavesTheErrorAlone) {
    auto call = send(u"问题"_s);
    ASSERT_TRUE(call);
    call->partial(u"一半"_s);
    // An unrelated error set beforehand shows that stopping reports through the notice and leaves
    // the error as it was.
    store->setError(u"别的事"_s);
    store->cancelAnalysis();
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    EXPECT_EQ(entry().messages.last().generationState, GenerationState::Interrupted);
    EXPECT_EQ(entry().messages.last().text, u"一半");
    EXPECT_EQ(history().conversations.first().messages.last().generationState, GenerationState::Interrupted);
    EXPECT_EQ(store->notice(), stopNotice);
    EXPECT_EQ(store->error(), u"别的事"_s);
    expectIdle();
}

TEST_F(AnalysisTest, EngineReportingCancellationCountsAsStopped) {
    auto call = send(u"问题"_s);
    ASSERT_TRUE(call);
    // The engine reports this by itself, without a call to cancelAnalysis, and it still must not
    // be treated as a failure.
    call->fail(CancellationError());
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    EXPECT_EQ(entry().messages.last().generationState, GenerationState::Interrupted);
    EXPECT_EQ(store->notice(), stopNotice);
}

TEST_F(AnalysisTest, RewriteDeadlineFailsTheRewriteButAStopBeforeItInterrupts) {
    store->setRewriteDeadlineForTesting(60);
    // A rewrite is refused while the draft holds text, so the draft has to be empty first.
    store->setDraft(QString());
    store->refineReply(u"好呀，周六见"_s, u"更简短："_s);
    ASSERT_TRUE(waitUntil([&] { return engine->calls.size() == 1; }));
    const Conversation sent = engine->last()->conversation;
    EXPECT_EQ(sent.messages.last().isReplyRefinement, true);
    EXPECT_TRUE(sent.messages.last().text.startsWith(u"更简短：保留事实和原意，只给改好的一条，不加解释：\n好呀"));
    EXPECT_TRUE(store->analysisProgress(QDateTime::currentDateTimeUtc()).startsWith(u"正在改写候选 · 已等待0秒"));
    engine->last()->partial(u"收到的"_s);
    // The call is never finished, so only the deadline can end the wait. The partial text that had
    // arrived stays in the failed message.
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    EXPECT_EQ(entry().messages.last().generationState, GenerationState::Failed);
    EXPECT_EQ(entry().messages.last().text, u"收到的");
    EXPECT_EQ(store->error(), timeoutError);
    expectIdle();

    // Long enough that the stop comes first, which must give an interrupted answer instead of the
    // timeout error.
    store->setRewriteDeadlineForTesting(5000);
    store->refineReply(u"好呀，周六见"_s, u"更简短："_s);
    ASSERT_TRUE(waitUntil([&] { return engine->calls.size() == 2; }));
    store->cancelAnalysis();
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    EXPECT_EQ(entry().messages.last().generationState, GenerationState::Interrupted);
    EXPECT_EQ(store->notice(), stopNotice);
}

TEST_F(AnalysisTest, RewriteMarkNeedsTheUntouchedRewriteDraft) {
    const QString rewrite = u"改：保留事实和原意，只给改好的一条，不加解释：\n候选"_s;
    struct Case {
        const char* name;
        QString edit;  // appended to the rewrite draft before sending
        bool marked;
    } cases[] = {{"unchanged", QString(), true}, {"edited", u"！"_s, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Without a key the rewrite stops at the gate and leaves its draft.
        const QHash<QString, QString> keys = std::exchange(engine->keys, {});
        store->setDraft(QString());
        store->refineReply(u"候选"_s, u"改："_s);
        EXPECT_EQ(store->draft(), rewrite);
        engine->keys = keys;
        // The mark depends on the draft being exactly what the rewrite put there: with one ！
        // added, the same text goes out as an ordinary question.
        if (!k.edit.isEmpty()) store->setDraft(store->draft() + k.edit);
        const size_t before = engine->calls.size();
        store->requestAnalysis();
        ASSERT_TRUE(waitUntil([&] { return engine->calls.size() > before; }));
        EXPECT_EQ(engine->last()->conversation.messages.last().isReplyRefinement, k.marked ? std::optional(true) : std::nullopt);
        EXPECT_EQ(store->analysisIsRefinement(), k.marked);
        finishAndWait(engine->last(), u"答"_s);
    }

    const QString longCandidate = QString(10000, u'字');
    store->refineReply(longCandidate, u"改："_s);
    // Two calls come from the loop above, so the third is this rewrite. The key is back in place,
    // so it goes straight out instead of leaving its draft.
    ASSERT_TRUE(waitUntil([&] { return engine->calls.size() == 3; }));
    // The candidate is cut to 4000 characters, while the instruction in front of it stays whole.
    EXPECT_EQ(engine->last()->conversation.messages.last().text,
              u"改：保留事实和原意，只给改好的一条，不加解释：\n"_s + QString(4000, u'字'));
    finishAndWait(engine->last(), u"答"_s);

    store->setDraft(u" 有字 "_s);
    // Spaces around the text do not make the draft empty, so the rewrite is refused and the draft
    // stays as typed, spaces included.
    store->refineReply(u"候选"_s, u"改："_s);
    EXPECT_EQ(store->error(), u"输入框还有草稿，请先处理草稿，再改写候选。"_s);
    EXPECT_EQ(store->draft(), u" 有字 ");
}

TEST_F(AnalysisTest, KeyReadFailureAndEngineFailureReadAsFailed) {
    engine->readKeyError = u"钥匙串拒绝访问"_s;
    store->setDraft(u"问题"_s);
    store->requestAnalysis();
    // Waits for the error because no engine call will come. The conversation still ends in a
    // placeholder, now marked as failed.
    ASSERT_TRUE(waitUntil([&] { return store->error().has_value(); }));
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_EQ(store->error(), u"生成未完成，问题与待发附件已保留。钥匙串拒绝访问"_s);
    EXPECT_EQ(entry().messages.last().generationState, GenerationState::Failed);
    expectIdle();
}

TEST_F(AnalysisTest, PlaceholderThatCannotBeSavedIsFailedAndNothingIsSent) {
    store->setDraft(u"问题"_s);
    store->requestAnalysis();
    // Set after the request, while the preparation is still pending, so the draft has been saved
    // and it is the placeholder that cannot be written.
    writer->failing = true;
    // There is no event to wait for when nothing should happen; the pause gives a call sent by
    // mistake time to show up.
    spin(50);
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_EQ(entry().messages.last().generationState, GenerationState::Failed);
    EXPECT_FALSE(store->isBusy());
    EXPECT_TRUE(store->saveFailure().has_value());
    EXPECT_EQ(store->error(), store->saveFailure());
}

TEST_F(AnalysisTest, ChangesDuringPreparationStopItQuietly) {
    struct Case {
        const char* name;
        std::function<void(AnalysisTest&)> change;
    } cases[] = {
        {"typing", [](AnalysisTest& t) { t.store->setDraft(u"问题改了"_s); }},
        {"profile edit", [](AnalysisTest& t) { t.store->profileBinding(ProfileField::Goal).set(u"别的目标"_s); }},
        {"configuration",
         [](AnalysisTest& t) {
             ModelConfiguration c = t.store->configuration();
             // Keys are stored by service address, so changing just the model keeps the later
             // cases able to pass the check for a key.
             c.model = u"other"_s;
             t.store->setConfiguration(c);
         }},
        {"reply style", [](AnalysisTest& t) { t.store->replyStyleBinding(ReplyStyle::Field::Samples).set(u"样本"_s); }},
        {"memory", [](AnalysisTest& t) { t.store->addMemory(u"新记忆"_s); }},
        {"selection", [](AnalysisTest& t) { t.store->newConversation(); }},
        {"cancel button", [](AnalysisTest& t) { t.store->cancelPreparation(); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The selection case adds a conversation and moves to it. The original one stays last in
        // the list, so this returns to it before each case.
        store->select(store->conversations().last().id);
        store->setDraft(u"问题"_s);
        store->requestAnalysis();
        // The change has to fall within the preparation; otherwise the case would prove nothing.
        ASSERT_TRUE(store->isPreparingAnalysis());
        k.change(*this);
        spin(30);
        EXPECT_FALSE(store->isPreparingAnalysis());
        EXPECT_FALSE(store->preparationNote().has_value());
        // The user made the change, so the preparation ends without an error and without leaving
        // its note behind.
        EXPECT_FALSE(store->error().has_value());
        EXPECT_TRUE(engine->calls.empty());
    }
}

// Settings saved again during the preparation in another Unicode form (an
// input method's decomposed accent) name the same service and model: the
// question still goes out.
TEST_F(AnalysisTest, AConfigurationEqualUnderNormalizationDuringPreparationStillSends) {
    const ModelConfiguration composed{ModelProvider::DeepSeek, u"https://caf\u00e9.example/v1"_s, u"mod\u00e8le"_s};
    const ModelConfiguration decomposed{ModelProvider::DeepSeek, u"https://cafe\u0301.example/v1"_s, u"mode\u0300le"_s};
    // The two differ in their code units and are equal only because the comparison normalizes
    // them. The test rests on that, so it is checked first.
    ASSERT_EQ(composed, decomposed);
    // The engine looks keys up by the exact string, so both spellings need an entry.
    for (const ModelConfiguration& c : {composed, decomposed}) engine->keys.insert(c.baseURL, u"sk-test"_s);
    store->setConfiguration(composed);
    store->setDraft(u"问题"_s);
    store->requestAnalysis();
    ASSERT_TRUE(store->isPreparingAnalysis());
    store->setConfiguration(decomposed);
    ASSERT_TRUE(waitUntil([&] { return !engine->calls.empty(); }));
    EXPECT_FALSE(store->error().has_value());
}

TEST_F(AnalysisTest, ReadingStartedDuringPreparationIsCaughtAtSending) {
    screenshots->hold = true;
    panels->openAnswers.push_back({u"/tmp/a.png"_s});
    store->setDraft(u"问题"_s);
    store->requestAnalysis();
    // The reading starts after the request was accepted, so only the check made just before
    // sending can notice it. Unlike an edit during the preparation, this ends with an error.
    store->importScreenshots();
    ASSERT_TRUE(store->isReading());
    spin(30);
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_EQ(store->error(), u"问题或关系已经变更，请重新点击生成建议。"_s);
    // Lets the held reading finish, so that the test does not end with one still open.
    screenshots->gate->settle();
    ASSERT_TRUE(waitUntil([&] { return !store->isReading(); }));
}

TEST_F(AnalysisTest, LengthLimitsOfDraftAndEvidence) {
    store->setDraft(QString(40001, u'a'));
    store->requestAnalysis();
    EXPECT_EQ(store->error(), u"输入超过40,000字，请缩短本次问题。"_s);
    EXPECT_FALSE(store->isPreparingAnalysis());
    EXPECT_EQ(store->draft().size(), 40001);

    struct Case {
        // The limit covers question and evidence together: 39000 + 1001 is one too many, 39000 +
        // 1000 fits exactly. The first case's question is still in the conversation when the third
        // is sent, so earlier messages do not count.
        int question, evidence;
        bool sent;
    } cases[] = {{40000, 0, true}, {39000, 1001, false}, {39000, 1000, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.evidence);
        store->setError(std::nullopt);
        store->editConversation(id(), [&](Conversation& c) {
            c.pendingAttachment = k.evidence ? std::optional(evidence(QString(k.evidence, u'e'))) : std::nullopt;
        });
        const size_t before = engine->calls.size();
        store->setDraft(QString(k.question, u'q'));
        store->requestAnalysis();
        // Waiting for a call would not suit the refused case, where none comes.
        spin(30);
        EXPECT_EQ(engine->calls.size() > before, k.sent);
        if (!k.sent) {
            EXPECT_EQ(store->error(), u"本次问题与私密参考合计超过40,000字，请移除过大的附件或缩短问题。"_s);
            EXPECT_FALSE(store->isPreparingAnalysis());
            EXPECT_EQ(store->draft().size(), k.question);
        } else {
            finishAndWait(engine->last(), u"答"_s);
        }
    }
}

TEST_F(AnalysisTest, EngineGateRefusalsKeepTheDraft) {
    // A stored key, a Codex login or a loopback address opens the gate. The host is compared whole
    // and without regard to letter case, so LOCALHOST passes while localhost.example.com, which
    // only begins like it, needs a key. An invalid address is the one refusal that leaves the
    // settings closed, since connecting would not mend it.
    struct Case {
        const char* name;
        ModelConfiguration configuration;
        bool key;
        std::optional<QString> endpointError;
        bool loggedIn;
        std::optional<QString> error;  // none: the preparation step starts
        bool opensSettings;
    } cases[] = {
        {"invalid address",
         {ModelProvider::Custom, u"ftp://x"_s, u"m"_s},
         true,
         u"服务地址无效"_s,
         false,
         u"服务地址无效"_s,
         false},
        {"no key",
         {ModelProvider::DeepSeek, u"https://api.deepseek.com/v1"_s, u"m"_s},
         false,
         {},
         false,
         u"请先连接模型。你的问题会留在这里。"_s,
         true},
        {"codex signed out",
         {ModelProvider::Codex, {}, u"gpt"_s},
         false,
         {},
         false,
         u"请先在模型设置中登录 ChatGPT。输入内容会保留。"_s,
         true},
        {"codex signed in", {ModelProvider::Codex, {}, u"gpt"_s}, false, {}, true, {}, false},
        {"key stored", {ModelProvider::DeepSeek, u"https://api.deepseek.com/v1"_s, u"m"_s}, true, {}, false, {}, false},
        {"IPv4 loopback", {ModelProvider::Local, u"http://127.0.0.1:11434/v1"_s, u"m"_s}, false, {}, false, {}, false},
        {"IPv6 loopback", {ModelProvider::Local, u"http://[::1]:11434/v1"_s, u"m"_s}, false, {}, false, {}, false},
        {"loopback name in capitals", {ModelProvider::Local, u"http://LOCALHOST:8080/v1"_s, u"m"_s}, false, {}, false, {}, false},
        {"look-alike host",
         {ModelProvider::Local, u"http://localhost.example.com/v1"_s, u"m"_s},
         false,
         {},
         false,
         u"请先连接模型。你的问题会留在这里。"_s,
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Keys, login, settings and error are all set anew for each case, so that none inherits
        // the outcome of the one before.
        engine->keys.clear();
        if (k.key) engine->keys.insert(k.configuration.baseURL, u"k"_s);
        engine->endpointError = k.endpointError;
        engine->loggedIn = k.loggedIn;
        store->setConfiguration(k.configuration);
        store->setShowSettings(false);
        store->setError(std::nullopt);
        store->setDraft(u"怎么回复她"_s);
        store->requestAnalysis();
        EXPECT_EQ(store->error(), k.error);
        EXPECT_EQ(store->showSettings(), k.opensSettings);
        // The gate answers before requestAnalysis returns, so the result can be checked at once.
        EXPECT_EQ(store->isPreparingAnalysis(), !k.error.has_value());
        EXPECT_EQ(store->draft(), u"怎么回复她");
        // Stops an accepted case before the event loop gets to send it, which is why the engine
        // has no calls at the end.
        store->cancelPreparation();
    }
    EXPECT_TRUE(engine->calls.empty());
}

TEST_F(AnalysisTest, QuestionsAboutTheAppAreAnsweredLocally) {
    engine->keys.clear();  // no model is needed
    store->editConversation(id(), [&](Conversation& c) { c.pendingAttachment = evidence(u"资料"_s); });
    store->setDraft(u"  你的训练来源是什么？ "_s);
    store->requestAnalysis();
    // The answer is complete when requestAnalysis returns: no preparation, no placeholder and no
    // waiting.
    EXPECT_FALSE(store->isPreparingAnalysis());
    ASSERT_EQ(entry().messages.size(), 2);
    // The question is stored without the spaces typed around it.
    EXPECT_EQ(entry().messages[0].text, u"你的训练来源是什么？");
    EXPECT_EQ(entry().messages[1].role, MessageRole::Assistant);
    EXPECT_FALSE(entry().messages[1].text.isEmpty());
    EXPECT_TRUE(entry().pendingAttachment.has_value());
    EXPECT_EQ(store->draft(), u"");
    EXPECT_EQ(store->notice(), u"已根据本机状态答复；待发送附件仍保留。"_s);
    EXPECT_EQ(history().conversations.first().messages.size(), 2);

    // A blank draft with an attachment goes to the gate, not the local answer.
    store->requestAnalysis();
    EXPECT_EQ(store->error(), u"请先连接模型。你的问题会留在这里。"_s);
    spin(20);
    EXPECT_TRUE(engine->calls.empty());
}

// A candidate may itself ask the other person something that reads like a
// question about the program; rewriting it still goes to the model. The same
// words typed as a question are answered locally.
TEST_F(AnalysisTest, ARewriteIsNeverTakenForAQuestionAboutTheApp) {
    // Reads like a question about the program, so the words alone would lead to a local answer.
    // What sets the rewrite apart is its mark.
    const QString candidate = u"你能删除那条朋友圈吗？我有点介意。"_s;
    store->refineReply(candidate, u"换个说法："_s);
    ASSERT_TRUE(waitUntil([&] { return engine->calls.size() == 1; }));
    EXPECT_EQ(engine->last()->conversation.messages.last().isReplyRefinement, true);
    EXPECT_TRUE(engine->last()->conversation.messages.last().text.endsWith(candidate));
    finishAndWait(engine->last(), u"那条朋友圈能先删掉吗？我看了有点不舒服。"_s);
    EXPECT_EQ(entry().messages.size(), 2);
    EXPECT_EQ(store->notice(), u"改写完成，结果已显示在会话下方。"_s);

    store->setDraft(candidate);
    store->requestAnalysis();
    // Still the one call from the rewrite: the typed question added its two messages without the
    // engine.
    EXPECT_EQ(engine->calls.size(), 1u);
    EXPECT_EQ(store->notice(), u"已根据本机状态答复；未调用模型。"_s);
    EXPECT_EQ(entry().messages.size(), 4);
}

TEST_F(AnalysisTest, ProgressLine) {
    // No analysis has started, so there is no start time to count from and the line shows zero.
    EXPECT_EQ(store->analysisProgress(QDateTime::currentDateTimeUtc()), u"正在等待模型回复 · 0秒");
    auto call = send(u"问题"_s);
    ASSERT_TRUE(call);
    const QDateTime start = *store->analysisStartedAt();
    // Seconds are cut off and not rounded: 12.9 gives 12. A time before the start, as after a
    // clock change, gives 0 and no negative number.
    EXPECT_EQ(store->analysisProgress(start.addMSecs(12900)), u"正在等待模型回复 · 12秒");
    EXPECT_EQ(store->analysisProgress(start.addSecs(-5)), u"正在等待模型回复 · 0秒");
    finishAndWait(call, u"答"_s);
}

TEST_F(AnalysisTest, DeletionIsIgnoredWhileAnAnalysisRuns) {
    auto call = send(u"问题"_s);
    ASSERT_TRUE(call);
    // The running analysis still needs the conversation for its answer, so both the conversation
    // and its two messages must remain.
    store->deleteCurrent();
    EXPECT_EQ(store->conversations().size(), 1);
    EXPECT_EQ(entry().messages.size(), 2);
    finishAndWait(call, u"答"_s);
}

TEST_F(AnalysisTest, StoreGoneWhileTheEngineRunsIsSafe) {
    auto call = send(u"问题"_s);
    ASSERT_TRUE(call);
    // Destroying the store has to cancel the call at once; the next line checks this before any
    // event is handled.
    store.reset();
    EXPECT_TRUE(call->cancelled);
    // Lets events still queued for the store run while it no longer exists.
    spin(20);
    call->partial(u"迟到"_s);  // the handler finds no store and does nothing
}

// A suggestion spelled differently from a confirmed or waiting memory, but
// canonically the same text, is no new memory.
TEST_F(AnalysisTest, SuggestionsEquivalentToKnownMemoriesDoNotWait) {
    RelationshipMemory confirmed;
    confirmed.text = u"她喜欢caf\u00E9"_s;
    confirmed.kind = u"fact"_s;
    RelationshipMemory waiting;
    // U+F9D1 is a compatibility character that normalizes to the ordinary 六 used in the suggestion
    // and in the question.
    waiting.text = u"认识\uF9D1个月"_s;
    waiting.kind = u"fact"_s;
    store->editConversation(id(), [&](Conversation& c) {
        c.profile.memories = QList<RelationshipMemory>{confirmed};
        c.pendingMemories = QList<RelationshipMemory>{waiting};
    });
    auto call = send(u"她喜欢咖啡，我们认识六个月了，她也养了猫"_s);
    ASSERT_TRUE(call);
    const QString block =
        uR"(<tdr-memory>{"items":[{"text":"她喜欢cafe\u0301","quote":"她喜欢","kind":"fact"},{"text":"认识六个月","quote":"认识","kind":"fact"},{"text":"养了猫","quote":"养了猫","kind":"fact"}]}</tdr-memory>)"_s;
    finishAndWait(call, u"可以约她喝咖啡。\n"_s + block);
    const QList<RelationshipMemory> now = entry().pendingMemories.value();
    ASSERT_EQ(now.size(), 2);
    // The waiting memory keeps its own spelling; the equivalent suggestion does not replace it.
    EXPECT_EQ(now[0].text, waiting.text);
    EXPECT_EQ(now[1].text, u"养了猫");
}
