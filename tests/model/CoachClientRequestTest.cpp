/*
 * Runs CoachClient::analyze against a test chat server and checks both the HTTP request that
 * arrives and the answer or error that comes back. A test builds a Conversation and hands it to
 * send(), which queues one canned reply before making the call. lastBody() and lastMessages() then
 * decode the newest request the server recorded. GoogleTest builds a new fixture for each test, so
 * the server's record starts empty, and the refusal test depends on that.
 */
#include "ChatServer.h"
#include "model/CoachClient.h"

#include "CoachClientTestSupport.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace Qt::Literals::StringLiterals;
using namespace enginetest;

namespace {

// A plain JSON completion, served even when the request asks for a stream, so the tests with a
// callback also need the client to accept an unstreamed answer.
const QByteArray kPlainReply = R"({"choices":[{"message":{"content":"好的"}}]})";

class CoachClientRequest : public ::testing::Test {
protected:
    // Must stay above the library: members are initialised in declaration order and the library's
    // initialiser reads folder.path(). Destruction runs in reverse, so the directory outlives the
    // library.
    ArticleFolder folder;
    KnowledgeLibrary library{folder.path()};
    chatserver::ChatServer server;

    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
    // listening server.
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    ModelConfiguration local() const { return localConfiguration(server.baseURL()); }
    // The reply is queued even when the call is expected to throw; a request sent by mistake would
    // then be answered and show up in the server's record.
    AnalysisResponse send(const Conversation& c, bool withCallback, const QString& key = QString(),
                          std::optional<ModelConfiguration> configuration = std::nullopt) {
        PartialHandler handler;
        if (withCallback) handler = [](const QString&) {};
        server.enqueueCompletion(chatserver::Reply::json(kPlainReply));
        return asynctest::run(
            CoachClient::analyze(c, configuration.value_or(local()), key, library, EngineSession::standard(), handler));
    }
    // Needs at least one recorded request, because last() on an empty list is undefined.
    const chatserver::Request& last() const { return server.requests().last(); }
    QJsonObject lastBody() const { return jsonObject(last().body); }
    // The messages of the last request as "role: content" lines.
    QStringList lastMessages() const {
        QStringList out;
        for (const QJsonValue& v : lastBody().value(u"messages"_s).toArray()) {
            QJsonObject o = v.toObject();
            // Joining role and content would hide an extra field, so the field count is checked
            // before the message is flattened.
            EXPECT_EQ(o.size(), 2);
            out.append(o.value(u"role"_s).toString() + u": "_s + o.value(u"content"_s).toString());
        }
        return out;
    }
};

}  // namespace

TEST_F(CoachClientRequest, FirstQuestionIsTheSystemPromptAndTheQuestion) {
    Conversation c = conversation({message(MessageRole::User, u"最近他回消息很慢"_s)});
    AnalysisResponse r = send(c, true);
    EXPECT_EQ(r.text, u"好的"_s);
    // The question routes to the fallback article, whose title comes back.
    EXPECT_EQ(r.references, QList<QString>{u"总论"_s});

    // Fatal on purpose, since last() below needs a request to exist.
    ASSERT_EQ(server.requests().size(), 1);
    const chatserver::Request& req = last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "text/event-stream, application/json");
    EXPECT_FALSE(req.hasHeader("Authorization"));
    EXPECT_FALSE(req.hasHeader("Cookie"));

    QJsonObject body = lastBody();
    // QJsonObject returns its keys sorted, hence the alphabetical list. Comparing the whole list
    // also catches an added field.
    EXPECT_EQ(body.keys(), (QStringList{u"messages"_s, u"model"_s, u"stream"_s}));
    EXPECT_EQ(body.value(u"model"_s), u"fixture-model"_s);
    EXPECT_EQ(body.value(u"stream"_s), QJsonValue(true));
    QStringList messages = lastMessages();
    ASSERT_EQ(messages.size(), 2);
    const QString prompt =
        KnowledgeLibrary::systemPrompt(c.profile, library.selected(u"最近他回消息很慢"_s, c.profile.goal), false);
    EXPECT_EQ(messages[0], u"system: "_s + prompt);
    // The expected prompt comes from the library itself, so this literal from the article file
    // proves that the article's text really reached it.
    EXPECT_TRUE(prompt.contains(u"先看事实"_s));
    EXPECT_EQ(messages[1], u"user: 最近他回消息很慢"_s);
}

TEST_F(CoachClientRequest, WithoutCallbackNoStreamAndNoAccept) {
    AnalysisResponse r = send(conversation({message(MessageRole::User, u"问"_s)}), false);
    EXPECT_EQ(r.text, u"好的"_s);
    // The field must be present and false; a missing field would be undefined and compare unequal.
    EXPECT_EQ(lastBody().value(u"stream"_s), QJsonValue(false));
    EXPECT_FALSE(last().hasHeader("Accept"));
}

TEST_F(CoachClientRequest, KeyIsSentExactlyAsGiven) {
    send(conversation({message(MessageRole::User, u"问"_s)}), false, u" sk-密 "_s);
    // The server's reading trims the value's ends: the key's own blanks show inside.
    EXPECT_EQ(last().header("Authorization"), QByteArray("Bearer  sk-") + u"密"_s.toUtf8());
}

TEST_F(CoachClientRequest, HistoryWindowKeepsTheLastTwelveCompleteMessages) {
    QList<ChatMessage> messages;
    for (int i = 1; i <= 13; ++i)
        messages.append(message(i % 2 ? MessageRole::User : MessageRole::Assistant, u"第%1条"_s.arg(i)));
    send(conversation(messages), true);
    QStringList sent = lastMessages();
    // Fourteen is the system prompt, the note about the shortened history and messages 2 to 13;
    // only message 1 is dropped.
    ASSERT_EQ(sent.size(), 14);
    EXPECT_EQ(sent[1], u"system: 为控制上下文，已仅保留最近 12 条完整聊天记录；最新输入未截断。"_s);
    EXPECT_EQ(sent[2], u"assistant: 第2条"_s);
    EXPECT_EQ(sent[13], u"user: 第13条"_s);

    // Exactly twelve: nothing was left out, so no note.
    messages.removeFirst();
    send(conversation(messages), true);
    sent = lastMessages();
    // Thirteen is the system prompt plus twelve messages, so index 1 is already history.
    EXPECT_EQ(sent.size(), 13);
    EXPECT_FALSE(sent[1].startsWith(u"system"_s));
}

TEST_F(CoachClientRequest, UnfinishedAnswersAreNeverSent) {
    for (const GenerationState state : {GenerationState::Interrupted, GenerationState::Failed, GenerationState::Generating}) {
        send(conversation({message(MessageRole::User, u"虚构请求一"_s),
                           message(MessageRole::Assistant, u"不应发送的半条建议"_s, state),
                           message(MessageRole::User, u"虚构请求二"_s)}),
             true);
        QStringList sent = lastMessages();
        // The unfinished answer is dropped and counts as left out, so the note appears with a
        // count of 2: prompt, note and two questions.
        ASSERT_EQ(sent.size(), 4) << int(state);
        EXPECT_EQ(sent[1], u"system: 为控制上下文，已仅保留最近 2 条完整聊天记录；最新输入未截断。"_s);
        EXPECT_EQ(sent[2], u"user: 虚构请求一"_s);
        EXPECT_EQ(sent[3], u"user: 虚构请求二"_s);
    }
    // A user message that carries a state is still history.
    send(conversation({message(MessageRole::User, u"甲"_s, GenerationState::Failed), message(MessageRole::User, u"乙"_s)}), true);
    // Prompt plus two user messages, without a note: only an assistant message is dropped for its
    // state.
    EXPECT_EQ(lastMessages().size(), 3);
}

TEST_F(CoachClientRequest, EvidenceGoesOnlyWithTheLastUserMessage) {
    PrivateEvidence early{u"旧的截图文字"_s, 1, 1, {}};
    PrivateEvidence latest{u"新的截图文字"_s, 2, 1, {}};
    ChatMessage first = message(MessageRole::User, u"第一次"_s);
    first.privateEvidence = early;
    // This local hides the fixture's last() within the test body; lastMessages() still reaches the
    // member.
    ChatMessage last = message(MessageRole::User, u"第二次"_s);
    last.privateEvidence = latest;
    send(conversation({first, message(MessageRole::Assistant, u"回答"_s), last}), true);
    QStringList sent = lastMessages();
    ASSERT_EQ(sent.size(), 4);
    EXPECT_EQ(sent[1], u"user: 第一次"_s);
    EXPECT_EQ(sent[3], u"user: 第二次\n\n【仅供后台参考，不展示原文】\n新的截图文字"_s);

    // When the window ends with an answer, no evidence is sent at all.
    send(conversation({last, message(MessageRole::Assistant, u"回答"_s)}), true);
    // Evidence belongs to the final message of the window, not to the newest user message.
    EXPECT_FALSE(lastMessages().join(u"\n"_s).contains(u"新的截图文字"_s));
}

TEST_F(CoachClientRequest, RewriteUsesTheRewritePromptAndNoArticles) {
    ChatMessage rewrite = message(MessageRole::User, u"把第一条改得自然一点"_s);
    rewrite.isReplyRefinement = true;
    Conversation c = conversation({message(MessageRole::User, u"问"_s), message(MessageRole::Assistant, u"答"_s), rewrite});
    AnalysisResponse r = send(c, true);
    EXPECT_TRUE(r.references.isEmpty());
    // Both the empty article list and the true flag matter here: together they select the rewrite
    // prompt.
    EXPECT_EQ(lastMessages().first(), u"system: "_s + KnowledgeLibrary::systemPrompt(c.profile, {}, true));
}

TEST_F(CoachClientRequest, NothingIsSentWhenTheRequestCannotBeBuilt) {
    struct Case {
        const char* name;
        Conversation conversation;
        ModelConfiguration configuration;
        QString key;
        QString error;
    } cases[] = {
        {"empty window",
         conversation({message(MessageRole::Assistant, u"半条"_s, GenerationState::Interrupted)}),
         local(),
         {},
         u"请先输入需要分析的聊天内容"_s},
        {"no messages", conversation({}), local(), {}, u"请先输入需要分析的聊天内容"_s},
        {"remote without key", conversation({message(MessageRole::User, u"问"_s)}),
         ModelConfiguration{ModelProvider::Custom, u"https://api.example.com/v1"_s, u"m"_s}, u"  "_s,
         u"远程模型需要填写 API 密钥"_s},
        {"key with a line break", conversation({message(MessageRole::User, u"问"_s)}), local(), u"sk\r\nHost: x"_s,
         u"API 密钥含有换行或控制字符，请检查后重新填写"_s},
        {"blank model",
         conversation({message(MessageRole::User, u"问"_s)}),
         ModelConfiguration{ModelProvider::Local, u"http://127.0.0.1:9999/v1"_s, u" "_s},
         {},
         u"请填写模型名称"_s},
    };
    // An interrupted answer alone leaves an empty window, so it fails like no messages at all. A
    // key of blanks counts as missing for a remote provider. A key with CR LF would end its header
    // line and begin another, so it is refused before sending.
    for (const Case& c : cases) {
        EXPECT_EQ(coachErrorOf([&] { send(c.conversation, true, c.key, c.configuration); }), c.error) << c.name;
        EXPECT_TRUE(server.requests().isEmpty()) << c.name;
    }
}
