/*
 * Checks the reading of chat completions at two levels. The first functions feed byte fixtures
 * straight into a ChatCompletionStream and compare the texts it reports and whether finish throws.
 * verifyAPI then sends requests through CoachClient to a scripted loopback service and looks at
 * the reply, the partial texts and, once, the request body that arrived. run does the parser
 * checks first, then the Codex notification parsing, then the requests; a failure leaves as an
 * exception, so the later checks do not run.
 */
#include "checks/StreamingSelfCheck.h"

#include "base/CoachError.h"
#include "checks/CodexServiceSelfCheck.h"
#include "checks/Expect.h"
#include "checks/ScriptedService.h"
#include "model/ChatCompletionStream.h"
#include "model/CoachClient.h"
#include "model/CodexService.h"
#include "model/KnowledgeLibrary.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace StreamingSelfCheck {
namespace {

using selfcheck::expect;

// Every change the reader reports while a fixture is fed one byte at a time.
QStringList feed(ChatCompletionStream& stream, const QByteArray& bytes) {
    QStringList outputs;
    // Single-byte steps put a boundary inside every multi-byte character and CRLF pair, which
    // feeding whole lines would not exercise. The cast keeps bytes from 0x80 up from turning
    // negative where char is signed.
    for (char b : bytes)
        if (std::optional<QString> text = stream.append(static_cast<unsigned char>(b))) outputs.append(*text);
    return outputs;
}

// finish is called on a const stream, so a caller can ask, feed more bytes and ask again, as
// checkFinishReasons does.
bool finishThrows(const ChatCompletionStream& stream) {
    try {
        stream.finish();
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

// Mixes forms that the SSE format allows in one stream: a byte order mark, a comment line, and
// both CRLF and LF line endings. Two events carry text, the third only a finish reason, and the
// last is the [DONE] marker.
QByteArray fixtureA() {
    QByteArray a = "\xEF\xBB\xBF: keepalive\r\n";
    a += QByteArray("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"") + u"你"_s.toUtf8() + "\"}}]}\r\n\r\n";
    a += QByteArray("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"") + u"好🙂"_s.toUtf8() + "\"}}]}\n\n";
    a += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
    a += "data: [DONE]\n\n";
    return a;
}

void checkUtf8AndCumulativeOutput() {
    ChatCompletionStream stream;
    const QStringList outputs = feed(stream, fixtureA());
    const QString text = stream.finish();
    // Each output is the whole text so far, so the second is 你好🙂 and not 好🙂. The finish reason and
    // [DONE] add no text and must report nothing, which leaves two outputs for four events.
    expect(outputs == QStringList{u"你"_s, u"你好🙂"_s} && text == u"你好🙂"_s, u"SSE UTF-8 或累计输出自检失败"_s);
}

void checkCutStream() {
    ChatCompletionStream stream;
    // The event itself is complete, but neither a finish reason nor [DONE] follows, so finish must
    // refuse the text.
    feed(stream, QByteArray("data: {\"choices\":[{\"delta\":{\"content\":\"") + u"未完成"_s.toUtf8() + "\"}}]}\n\n");
    expect(finishThrows(stream), u"SSE 断流自检失败"_s);
}

void checkErrorEvent() {
    ChatCompletionStream stream;
    bool threw = false;
    try {
        // The exception has to come from append while the bytes go in; finish is not called here.
        feed(stream, "event: error\ndata: {\"error\":{\"message\":\"fixture\"}}\n\n");
    } catch (const std::exception&) {
        threw = true;
    }
    expect(threw, u"SSE 错误事件自检失败"_s);
}

void checkFinishReasons() {
    for (const char* reason : {"stop", "length", "content_filter", "tool_calls"}) {
        const bool stop = qstrcmp(reason, "stop") == 0;
        ChatCompletionStream stream;
        const QStringList outputs = feed(stream, QByteArray("data: {\"choices\":[{\"delta\":{\"content\":\"") +
                                                     u"保留正文"_s.toUtf8() + "\"},\"finish_reason\":\"" + reason + "\"}]}\n\n");
        // With "stop", finish must not throw; with "length", stop is false, so it must. The text
        // has to be reported in all four cases, since a cut answer is still shown.
        expect(outputs == QStringList{u"保留正文"_s} && finishThrows(stream) != stop, u"SSE 完成原因与截断保留自检失败"_s);
        // A [DONE] after the finish reason must leave the verdict as it was: "length" still throws
        // and "stop" still passes.
        feed(stream, "data: [DONE]\n\n");
        expect(finishThrows(stream) != stop, u"DONE 不得掩盖截断自检失败"_s);
    }
}

// What the loopback service answers: one body with status 200 and the one
// Content-Type header.
struct StreamingFixture {
    // The service starts as the fixture is constructed, so creating a StreamingFixture can already
    // throw a CoachError.
    std::unique_ptr<http::ScriptedPeer> service = selfcheck::startScriptedService();
    QByteArray responseBody;
    QByteArray contentType = "text/event-stream";

    std::optional<QByteArray> requestBody() const {
        const QList<http::PeerRequest> requests = service->requests();
        if (requests.isEmpty()) return std::nullopt;
        // The service keeps every request, so the last entry belongs to the latest send.
        return requests.last().body;
    }
    // Copies the fields into the service's reply; a change to responseBody or contentType has no
    // effect until this runs, which send does each time.
    void arm() { service->setReply(http::PeerReply{200, contentType, responseBody}); }
};

ChatMessage fixtureMessage(MessageRole role, const QString& text, std::optional<GenerationState> state = std::nullopt) {
    ChatMessage m;
    m.id = QUuid::createUuid();
    m.role = role;
    m.text = text;
    m.date = Instant::now();
    m.generationState = std::move(state);
    return m;
}

Conversation fixtureConversation() {
    Conversation c;
    c.id = QUuid::createUuid();
    // The interrupted answer sits between two questions, so the request must drop it and still
    // keep both neighbours. Its text has to stay identical to the string requestFiltersHistory
    // searches for.
    c.messages = {fixtureMessage(MessageRole::User, u"虚构请求一"_s),
                  fixtureMessage(MessageRole::Assistant, u"不应发送的半条建议"_s, GenerationState::Interrupted),
                  fixtureMessage(MessageRole::User, u"虚构请求二"_s)};
    c.updatedAt = Instant::now();
    c.isDemo = false;
    return c;
}

// The request sent in step 1: stream true, both user questions, and no trace
// of the interrupted answer.
bool requestFiltersHistory(const QByteArray& body) {
    // A body that is not JSON, or not an object, throws a DecodingError; an object with the wrong
    // content returns false, and the caller reports that as the failed check.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) throw DecodingError(DecodingError::Kind::Corrupted, error.errorString());
    if (!doc.isObject()) throw DecodingError(DecodingError::Kind::WrongType, u"request body"_s);
    const QJsonObject o = doc.object();
    if (o.value(u"stream"_s) != QJsonValue(true) || !o.value(u"messages"_s).isArray()) return false;
    int users = 0;
    for (const QJsonValue& v : o.value(u"messages"_s).toArray()) {
        if (!v.isObject()) return false;
        const QJsonObject m = v.toObject();
        if (!m.value(u"role"_s).isString() || !m.value(u"content"_s).isString()) return false;
        // Only the user role is counted. Messages in other roles may be present, provided role and
        // content are strings and the content is not the interrupted answer.
        if (m.value(u"role"_s).toString() == u"user"_s) ++users;
        if (m.value(u"content"_s).toString() == u"不应发送的半条建议"_s) return false;
    }
    return users == 2;
}

// Runs one request; a CoachError is handed back, every other error passes on.
struct Outcome {
    // send fills exactly one of the two fields: reply when analyze returns, error when it throws a
    // CoachError.
    std::optional<QString> reply;
    std::optional<QString> error;
};

// The parameters are references held across the suspension, so the caller must keep all three
// objects alive until the task ends; verifyAPI awaits it at once. Clearing partials first means
// the list afterwards holds this request's texts only.
QCoro::Task<Outcome> send(StreamingFixture& fixture, const KnowledgeLibrary& library, QStringList& partials) {
    partials.clear();
    fixture.arm();
    const ModelConfiguration configuration{json::named<ModelProvider>(u"local"_s),
                                           fixture.service->url(u"localhost"_s) + u"/v1"_s, u"fixture"_s};
    Outcome outcome;
    try {
        PartialHandler collect = [&partials](const QString& text) { partials.append(text); };
        QCoro::Task<AnalysisResponse> call =
            CoachClient::analyze(fixtureConversation(), configuration, QString(), library, EngineSession::standard(), collect);
        AnalysisResponse response = co_await std::move(call);
        outcome.reply = response.text;
    } catch (const CoachError& e) {
        outcome.error = e.message();
    }
    co_return outcome;
}

QCoro::Task<void> verifyAPI() {
    StreamingFixture fixture;
    const KnowledgeLibrary library(u"/nonexistent-tandril-fixture"_s);
    QStringList partials;

    // 1: the stream flag and the history sent.
    fixture.contentType = "text/event-stream";
    // There is no finish reason here, so [DONE] alone must be enough to count as a complete
    // answer.
    fixture.responseBody =
        QByteArray("data: {\"choices\":[{\"delta\":{\"content\":\"") + u"测试"_s.toUtf8() + "\"}}]}\n\ndata: [DONE]\n\n";
    {
        Outcome o = co_await send(fixture, library, partials);
        // Passes the client's own message on, so that a failed request is not reported as a
        // history filter fault.
        if (o.error) throw CoachError(*o.error);
        const std::optional<QByteArray> body = fixture.requestBody();
        expect(o.reply == u"测试"_s && partials == QStringList{u"测试"_s} && body.has_value(),
               u"API 流式请求或未完成历史过滤自检失败"_s);
        expect(requestFiltersHistory(*body), u"API 流式请求或未完成历史过滤自检失败"_s);
    }

    // 2: a JSON reply although streaming was asked for.
    fixture.contentType = "application/json";
    fixture.responseBody = QByteArray("{\"choices\":[{\"message\":{\"content\":\"") + u"普通 JSON"_s.toUtf8() + "\"}}]}";
    {
        Outcome o = co_await send(fixture, library, partials);
        if (o.error) throw CoachError(*o.error);
        // The whole message arrives as a single partial text, so the handler is served even
        // without a stream.
        expect(o.reply == u"普通 JSON"_s && partials == QStringList{u"普通 JSON"_s}, u"API JSON 回退自检失败"_s);
    }

    // 3: a truncated JSON reply fails after showing its text.
    for (const char* reason : {"length", "content_filter"}) {
        // The content type is still application/json from step 2.
        fixture.responseBody = QByteArray("{\"choices\":[{\"message\":{\"content\":\"") + u"JSON 半条"_s.toUtf8() +
                               "\"},\"finish_reason\":\"" + reason + "\"}]}";
        Outcome o = co_await send(fixture, library, partials);
        expect(o.error && o.error->contains(u"截断"_s) && partials == QStringList{u"JSON 半条"_s}, u"JSON 截断保留自检失败"_s);
    }

    // 4: one byte over 8 MiB, in both content types, before any partial text.
    for (const QByteArray& type : {QByteArray("text/event-stream"), QByteArray("application/json")}) {
        fixture.contentType = type;
        QByteArray body = type == "application/json" ? QByteArray("{") : QByteArray("data:");
        // The prefix counts towards the size: "data:" has 5 bytes, so the limit minus 4 spaces are
        // added and the body ends exactly one byte over. Neither body completes an event or an
        // object, so no partial text is due.
        body.append(CoachClient::streamedByteLimit + 1 - body.size(), ' ');
        fixture.responseBody = std::move(body);
        Outcome o = co_await send(fixture, library, partials);
        expect(o.error && o.error->contains(u"超过 8 MiB"_s) && partials.isEmpty(), u"流式或 JSON 收包上限自检失败"_s);
    }
}

}  // namespace

QCoro::Task<void> run() {
    checkUtf8AndCumulativeOutput();
    checkCutStream();
    checkErrorEvent();
    checkFinishReasons();
    {
        // The service lives only in this block and is destroyed before the loopback requests
        // begin.
        CodexService codex(u"/nonexistent-tandril-stream-fixture"_s);
        CodexServiceSelfCheck::verifyNotificationParsing(codex);
    }
    co_await verifyAPI();
}

}  // namespace StreamingSelfCheck
