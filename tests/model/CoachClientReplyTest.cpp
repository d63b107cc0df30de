/*
 * Checks how CoachClient::analyze turns one HTTP reply into partial texts, a final text or an
 * error. A test queues a Reply on the fixture's ChatServer and then makes the call, so the queue
 * has to be filled first. Passing a partial handler picks the streamed road, which shows text as
 * it grows; an empty handler picks the plain road, which returns the whole answer at once. Texts
 * handed over collect in partials across calls, so a test that makes several calls clears the list
 * before it compares again.
 */
#include "ChatServer.h"
#include "model/CoachClient.h"
#include "model/NetworkErrors.h"

#include "CoachClientTestSupport.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace enginetest;

namespace {

const QString kCap = u"模型响应超过 8 MiB，已停止接收；已收到的内容尚未完成"_s;
// Besides its plain meaning, this text tells the tests which parser ran: an unusable body read as
// JSON ends with it, while an event stream that stops early ends with kInterrupted.
const QString kEmpty = u"模型服务返回内容为空或格式不兼容"_s;
const QString kInterrupted = u"模型回复连接中断，已收到的内容尚未完成，请重试"_s;
constexpr qsizetype kLimit = 8 * 1024 * 1024;

// One complete server-sent event, blank line included. The content goes into the JSON unescaped,
// so it must hold no quote, backslash or line break.
QByteArray delta(const QString& content) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content.toUtf8() + "\"}}]}\n\n";
}
// Carries no text, just the finish reason. A stream that ends after it counts as complete even
// without [DONE].
const QByteArray kStop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";

using chatserver::Reply;

// A reply with this status, type and body, in pieces of `pieceSize` bytes
// (0: one piece).
Reply withBody(int status, const QByteArray& contentType, const QByteArray& body, qsizetype pieceSize = 0) {
    Reply r;
    r.status = status;
    r.contentType = contentType;
    // An empty body yields no chunks at all. Otherwise the last piece may be short: 7 bytes in
    // pieces of 3 become 3, 3 and 1.
    if (pieceSize <= 0) pieceSize = qMax<qsizetype>(body.size(), 1);
    for (qsizetype at = 0; at < body.size(); at += pieceSize) r.chunks.append(body.mid(at, pieceSize));
    return r;
}

// The pieces given, each sent once the text of the one before was handed over.
Reply paced(const QList<QByteArray>& pieces) {
    // The fixture's handler releases the next piece, so every piece but the last has to bring new
    // text; one that changed nothing would leave the server waiting.
    Reply r;
    r.contentType = "text/event-stream";
    r.chunks = pieces;
    r.framing = Reply::Framing::Chunked;
    r.paced = true;
    return r;
}

// GoogleTest builds a new fixture for each test, so the server, the partials and the cancellation
// start fresh there but are shared by all calls within one test.
class CoachClientReply : public ::testing::Test {
protected:
    KnowledgeLibrary library{u"/nonexistent-tandril-fixture"_s};
    chatserver::ChatServer network;
    QStringList partials;
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();

    void SetUp() override { ASSERT_TRUE(network.listen()); }

    QCoro::Task<AnalysisResponse> start(bool withCallback = true) {
        PartialHandler handler;
        if (withCallback)
            handler = [this](const QString& t) {
                // Recorded before the release, so the list already holds this text when the server
                // may send the next piece.
                partials.append(t);
                network.release();
            };
        return CoachClient::analyze(conversation({message(MessageRole::User, u"问"_s)}), localConfiguration(network.baseURL()),
                                    QString(), library, EngineSession::standard(), handler, cancellation);
    }
    AnalysisResponse send(bool withCallback = true) { return asynctest::run(start(withCallback)); }
    QString errorOf(bool withCallback = true) {
        return coachErrorOf([&] { send(withCallback); });
    }
};

}  // namespace

// Each partial is the whole text so far, not the piece just added. [DONE] arrives together with
// the second event and adds no partial of its own.
TEST_F(CoachClientReply, EventStreamArrivesAsGrowingPartials) {
    network.enqueueCompletion(paced({delta(u"测"_s), delta(u"试🙂"_s) + "data: [DONE]\n\n"}));
    AnalysisResponse r = send();
    EXPECT_EQ(r.text, u"测试🙂"_s);
    EXPECT_EQ(partials, (QStringList{u"测"_s, u"测试🙂"_s}));
}

TEST_F(CoachClientReply, EventsThatArriveTogetherMakeOnePartialText) {
    // Three reads: 40 events, 40 more with a comment and a split event, and
    // the rest of that event with the stop. Each read hands over the text as
    // it then stands, once; a read that changes nothing hands over nothing.
    QByteArray burst;
    for (int i = 0; i < 40; ++i) burst += delta(u"字"_s);
    // Twenty bytes end the read inside the JSON, just after `data: {"choices":[{"`, so the tail
    // must be kept until the third read completes the line.
    const QByteArray second = burst + ": keepalive\n" + delta(u"尾"_s).left(20);
    const QByteArray third = delta(u"尾"_s).mid(20) + kStop + "data: [DONE]\n\n";
    network.enqueueCompletion(paced({burst, second, third}));
    const QString forty = u"字"_s.repeated(40);
    EXPECT_EQ(send().text, forty + forty + u"尾"_s);
    EXPECT_EQ(partials, (QStringList{forty, forty + forty, forty + forty + u"尾"_s}));

    // A failure in the middle of a read comes after the text the events
    // before it brought.
    partials.clear();
    // The 40 good events after the malformed one must not show: the sole partial is the first
    // forty characters.
    network.enqueueCompletion(withBody(200, "text/event-stream", burst + "data: {\"choices\": nicht}\n\n" + burst));
    EXPECT_EQ(errorOf(), u"模型流式响应格式不兼容"_s);
    EXPECT_EQ(partials, QStringList{forty});
}

TEST_F(CoachClientReply, FormatFollowsTheMimeTypeOrTheFirstNonBlankByte) {
    const QByteArray json = R"({"choices":[{"message":{"content":"普通 JSON"}}]})";
    struct Case {
        const char* name;
        QByteArray contentType, body;
    } cases[] = {
        {"application/json", "application/json; charset=utf-8", json},
        {"event-stream type, JSON body after blanks", "text/event-stream", " \r\n\t\n" + json},
        {"no type, JSON array", "", "[1]"},
    };
    for (const Case& c : cases) {
        partials.clear();
        // Pieces of 3 bytes put the boundaries in awkward places. In the second case the first
        // piece is nothing but blanks and the brace is the sixth byte, so the format cannot be
        // settled from the first piece. The boundaries also fall inside the three-byte UTF-8
        // characters of the content.
        network.enqueueCompletion(withBody(200, c.contentType, c.body, 3));
        QString got = c.body == "[1]" ? errorOf() : send().text;
        if (c.body == "[1]") {
            // An array is valid JSON without choices. Getting kEmpty rather than kInterrupted
            // shows that the opening bracket alone led to the JSON parser.
            EXPECT_EQ(got, kEmpty) << c.name;
            EXPECT_TRUE(partials.isEmpty()) << c.name;
        } else {
            EXPECT_EQ(got, u"普通 JSON"_s) << c.name;
            EXPECT_EQ(partials, QStringList{u"普通 JSON"_s}) << c.name;
        }
    }
    // A JSON type wins even over a body that looks like events.
    network.enqueueCompletion(withBody(200, "application/json", delta(u"x"_s)));
    EXPECT_EQ(errorOf(), kEmpty);
}

TEST_F(CoachClientReply, PlainReplyWithoutCallback) {
    // The blanks around the text must survive: content is tested for being blank but is not
    // trimmed.
    network.enqueueCompletion(withBody(200, "", R"({"choices":[{"message":{"content":" 整段 "},"finish_reason":"stop"}]})"));
    EXPECT_EQ(send(false).text, u" 整段 "_s);
    EXPECT_TRUE(partials.isEmpty());
}

TEST_F(CoachClientReply, JsonRepliesWithoutUsableContent) {
    // The cases cover missing, null and blank content, wrong JSON types, a streaming delta inside
    // a plain reply, and bodies that are not JSON. Both roads must report them with the same text.
    for (const QByteArray& body :
         {QByteArray(R"({"choices":[]})"), QByteArray(R"({"choices":[{"message":{"content":null}}]})"),
          QByteArray(R"({"choices":[{"message":{"content":"  \n"}}]})"), QByteArray(R"({"choices":[{"delta":{"content":"x"}}]})"),
          QByteArray(R"({"choices":[1]})"), QByteArray(R"({"choices":{}})"), QByteArray("not json"), QByteArray("")}) {
        for (bool streamed : {true, false}) {
            network.enqueueCompletion(withBody(200, "application/json", body));
            EXPECT_EQ(errorOf(streamed), kEmpty) << body.constData() << (streamed ? " streamed" : " plain");
        }
    }
    EXPECT_TRUE(partials.isEmpty());
}

TEST_F(CoachClientReply, TruncatedJsonKeepsItsPartialText) {
    const QString suffix = u"截断了回复，已收到的内容尚未完成"_s;
    for (auto [reason, cause] : {std::pair{"length", u"长度限制"_s}, std::pair{"content_filter", u"内容过滤"_s}}) {
        partials.clear();
        network.enqueueCompletion(
            withBody(200, "application/json",
                     QByteArray(R"({"choices":[{"message":{"content":"JSON 半条"},"finish_reason":")") + reason + "\"}]}"));
        // The text is handed over before the call fails, so the user keeps the half answer
        // although analyze returns nothing.
        EXPECT_EQ(errorOf(), u"模型服务因"_s + cause + suffix);
        EXPECT_EQ(partials, QStringList{u"JSON 半条"_s});
    }
}

TEST_F(CoachClientReply, StatusFailsBeforeAnyBodyByte) {
    struct Case {
        int status;
        QString error;
    } cases[] = {
        {401, u"API 密钥无效或没有权限（401）"_s},
        {429, u"模型服务请求过多或额度不足（429），请稍后再试"_s},
        {500, u"模型服务请求失败（HTTP 500）"_s},
        {302, u"模型服务请求失败（HTTP 302）"_s},
    };
    for (const Case& c : cases) {
        for (bool streamed : {true, false}) {
            // The body is a valid, finished stream, so any partial or answer would prove it had
            // been read despite the status. The 302 is reported as a failure like the others.
            network.enqueueCompletion(withBody(c.status, "text/event-stream", delta(u"不应出现"_s) + "data: [DONE]\n\n"));
            EXPECT_EQ(errorOf(streamed), c.error) << c.status << (streamed ? " streamed" : " plain");
        }
    }
    EXPECT_TRUE(partials.isEmpty());
}

TEST_F(CoachClientReply, EightMebibyteCapOnTheStreamedRoad) {
    // Exactly at the cap: read in full.
    QByteArray events =
        ": " + QByteArray(kLimit - 2 - 1 - delta(u"满"_s).size() - kStop.size(), ' ') + "\n" + delta(u"满"_s) + kStop;
    // The padding is one long comment line, which brings no text. Its length is the cap less the
    // two bytes of ": ", the line feed and the two events, so the sum is exactly 8388608.
    ASSERT_EQ(events.size(), kLimit);
    network.enqueueCompletion(withBody(200, "text/event-stream", events, 16384));
    EXPECT_EQ(send().text, u"满"_s);

    const QByteArray json = R"({"choices":[{"message":{"content":"满"}}]})";
    QByteArray jsonAtCap = json;
    // The blanks go in just after the opening brace, where JSON allows them, so the body grows to
    // the cap and still parses.
    jsonAtCap.insert(1, QByteArray(kLimit - json.size(), ' '));
    ASSERT_EQ(jsonAtCap.size(), kLimit);
    network.enqueueCompletion(withBody(200, "application/json", jsonAtCap, 16384));
    EXPECT_EQ(send().text, u"满"_s);

    // One byte more fails, whatever the format, and the first byte over is
    // never parsed: the event before it already showed its text.
    partials.clear();
    // The cap is 512 pieces of 16384 bytes, so the added line feed travels alone as the 513th. It
    // follows the stop event, and the call still fails: a finish reason does not end the reading,
    // as [DONE] does.
    network.enqueueCompletion(withBody(200, "text/event-stream", events + "\n", 16384));
    EXPECT_EQ(errorOf(), kCap);
    EXPECT_EQ(partials, QStringList{u"满"_s});

    partials.clear();
    network.enqueueCompletion(withBody(200, "application/json", jsonAtCap + " ", 16384));
    EXPECT_EQ(errorOf(), kCap);
    // Unlike events, a JSON body shows nothing until it is complete, so going over the cap leaves
    // no partial.
    EXPECT_TRUE(partials.isEmpty());

    for (const QByteArray& start : {QByteArray("data:"), QByteArray("{")}) {
        // One byte over the cap without a single line end or closing brace: the limit must also
        // hold for input that never forms a whole event or object.
        QByteArray over = start + QByteArray(kLimit + 1 - start.size(), ' ');
        network.enqueueCompletion(withBody(200, start == "{" ? "application/json" : "text/event-stream", over, 16384));
        EXPECT_EQ(errorOf(), kCap) << start.constData();
    }
    // The plain road has no cap.
    network.enqueueCompletion(withBody(200, "application/json", jsonAtCap + "   ", 16384));
    EXPECT_EQ(send(false).text, u"满"_s);
}

TEST_F(CoachClientReply, StreamEndingsAndTransportFailures) {
    network.enqueueCompletion(withBody(200, "text/event-stream", ""));
    EXPECT_EQ(errorOf(), kInterrupted);
    network.enqueueCompletion(withBody(200, "text/event-stream", " \n\n "));
    EXPECT_EQ(errorOf(), kInterrupted);
    // The stream closes normally but within an event, with neither a stop nor [DONE] seen, which
    // makes it an interrupted answer rather than a network error.
    network.enqueueCompletion(withBody(200, "text/event-stream", delta(u"一半"_s) + "data: {\"cho", 4));
    EXPECT_EQ(errorOf(), kInterrupted);
    network.enqueueCompletion(withBody(200, "text/event-stream", delta(u"停"_s) + kStop));
    EXPECT_EQ(send().text, u"停"_s);

    // A broken transfer is the network's own error, after what arrived was shown.
    partials.clear();
    Reply broken = withBody(200, "text/event-stream", delta(u"已到"_s) + delta(u"未到"_s));
    // withBody made a single chunk; it is taken out, cut to the first event plus the five bytes
    // "data:" of the second, and put back as the only one.
    broken.chunks.append(broken.chunks.takeFirst().left(delta(u"已到"_s).size() + 5));
    broken.framing = Reply::Framing::Chunked;
    broken.cut = true;
    network.enqueueCompletion(broken);
    try {
        send();
        ADD_FAILURE() << "no error";
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.code(), NetworkFailure::ServiceClosed);
        EXPECT_EQ(e.description(), u"网络连接已中断：服务器关闭了连接。"_s);
    }
    EXPECT_EQ(partials, QStringList{u"已到"_s});
}

TEST_F(CoachClientReply, DoneEndsTheCallEvenWhenTheReplyStaysOpen) {
    // Pieces of 7 bytes also split the [DONE] line. The event after it must never show.
    Reply open = withBody(200, "text/event-stream", delta(u"完"_s) + "data: [DONE]\n\n" + delta(u"多余"_s), 7);
    open.framing = Reply::Framing::Chunked;
    open.hold = true;
    network.enqueueCompletion(open);
    // The server holds the reply open, so a call that waited for its end would run into the
    // five-second limit.
    EXPECT_EQ(asynctest::run(start(), std::chrono::seconds(5)).text, u"完"_s);
    EXPECT_EQ(partials, QStringList{u"完"_s});
}

TEST_F(CoachClientReply, CancellationEndsAWaitingCall) {
    // The reply stalls after one event; cancelling from the partial handler's
    // caller ends the call with the cancellation error.
    Reply stalled = withBody(200, "text/event-stream", delta(u"开头"_s));
    stalled.framing = Reply::Framing::Chunked;
    stalled.hold = true;
    network.enqueueCompletion(stalled);
    QCoro::Task<AnalysisResponse> task = start();
    // Cancelled once the first event is seen, however long it takes to come.
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, cancellation.get(), [this, &watch] {
        if (partials.isEmpty()) return;
        // Stopped first, so that later ticks do not cancel again. The timer needs a turning event
        // loop, which asynctest::run provides below.
        watch.stop();
        cancellation->cancel();
    });
    watch.start();
    EXPECT_THROW(asynctest::run(std::move(task), std::chrono::seconds(5)), CancellationError);
    EXPECT_EQ(partials, QStringList{u"开头"_s});

    // Cancelled between reads (from inside the handler): no further text.
    partials.clear();
    // A separate token, because the fixture's one is already cancelled and stays so. The last part
    // of this test relies on that.
    auto again = std::make_shared<Cancellation>();
    network.enqueueCompletion(paced({delta(u"一"_s), delta(u"二"_s) + "data: [DONE]\n\n"}));
    auto task2 = CoachClient::analyze(
        conversation({message(MessageRole::User, u"问"_s)}), localConfiguration(network.baseURL()), QString(), library,
        EngineSession::standard(),
        [&](const QString& t) {
            partials.append(t);
            again->cancel();
        },
        again);
    EXPECT_THROW(asynctest::run(std::move(task2)), CancellationError);
    EXPECT_EQ(partials, QStringList{u"一"_s});

    // Already cancelled: nothing is sent.
    const qsizetype sent = network.requests().size();
    // Uses the fixture's token, cancelled in the first part. The unchanged request count shows the
    // check comes before the network is touched.
    EXPECT_THROW(send(false), CancellationError);
    EXPECT_EQ(network.requests().size(), sent);
}
