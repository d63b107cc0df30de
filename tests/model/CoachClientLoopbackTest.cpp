#include "ChatServer.h"
#include "model/CoachClient.h"
#include "model/NetworkErrors.h"

#include "CoachClientTestSupport.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace enginetest;
using chatserver::ChatServer;
using chatserver::Reply;

namespace {

class CoachClientLoopback : public ::testing::Test {
protected:
    ChatServer server;
    KnowledgeLibrary library{u"/nonexistent-tandril-fixture"_s};
    EngineSession session = EngineSession::standard();
    QStringList partials;

    void SetUp() override { ASSERT_TRUE(server.listen()); }

    ModelConfiguration configuration() const { return localConfiguration(server.baseURL()); }
    QCoro::Task<AnalysisResponse> start(bool withCallback = true, const QString& key = QString()) {
        PartialHandler handler;
        if (withCallback) handler = [this](const QString& t) { partials.append(t); };
        return CoachClient::analyze(conversation({message(MessageRole::User, u"周末约她吃饭合适吗"_s)}), configuration(), key,
                                    library, session, handler);
    }
    AnalysisResponse send(bool withCallback = true, const QString& key = QString()) {
        return asynctest::run(start(withCallback, key), std::chrono::seconds(10));
    }
    QString errorOf(bool withCallback = true) {
        return coachErrorOf([&] { send(withCallback); });
    }
};

}  // namespace

TEST_F(CoachClientLoopback, StreamedReplyArrivesAsGrowingPartials) {
    using chatserver::deltaPayload;
    server.enqueueCompletion(Reply::events({deltaPayload(u"可以，"_s), deltaPayload(u"先问她"_s), deltaPayload(u"哪天有空。"_s),
                                            chatserver::finishPayload(u"stop"_s), "[DONE]"},
                                           60));
    AnalysisResponse r = send(true, u"sk-local"_s);
    EXPECT_EQ(r.text, u"可以，先问她哪天有空。"_s);
    // Three growing partials: each came when its event did, not all at the end.
    EXPECT_EQ(partials, (QStringList{u"可以，"_s, u"可以，先问她"_s, u"可以，先问她哪天有空。"_s}));

    ASSERT_EQ(server.requests().size(), 1);
    const chatserver::Request& req = server.requests().first();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "text/event-stream, application/json");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-local");
    EXPECT_FALSE(req.hasHeader("Cookie"));
    QJsonObject body = jsonObject(req.body);
    EXPECT_EQ(body.value(u"stream"_s), QJsonValue(true));
    EXPECT_EQ(body.value(u"messages"_s).toArray().size(), 2);
}

TEST_F(CoachClientLoopback, PlainJsonReply) {
    server.enqueueCompletion(Reply::json(chatserver::messageBody(u"整段回答"_s, u"stop"_s)));
    EXPECT_EQ(send(false).text, u"整段回答"_s);
    EXPECT_FALSE(server.requests().first().hasHeader("Accept"));
    EXPECT_EQ(jsonObject(server.requests().first().body).value(u"stream"_s), QJsonValue(false));
}

TEST_F(CoachClientLoopback, RedirectsAreReportedNotFollowed) {
    for (int status : {301, 302, 303, 307, 308}) {
        for (bool streamed : {true, false}) {
            Reply redirect = Reply::json(chatserver::messageBody(u"不该读到"_s), status);
            redirect.headers.append(
                chatserver::Headers::value_type("Location", server.baseURL(u"/v2/chat/completions"_s).toUtf8()));
            redirect.headers.append(chatserver::Headers::value_type("Set-Cookie", "session=1"));
            server.enqueueCompletion(redirect);
            EXPECT_EQ(errorOf(streamed), u"模型服务请求失败（HTTP "_s + QString::number(status) + u"）"_s) << status;
        }
    }
    // Neither the redirect target nor a cookie ever reached the server.
    EXPECT_EQ(server.requests().size(), 10);
    for (const chatserver::Request& r : server.requests()) {
        EXPECT_EQ(r.path, "/v1/chat/completions");
        EXPECT_FALSE(r.hasHeader("Cookie"));
    }
    EXPECT_TRUE(partials.isEmpty());
}

TEST_F(CoachClientLoopback, ErrorStatusesHaveTheirOwnTexts) {
    struct Case {
        int status;
        QString error;
    } cases[] = {
        {401, u"API 密钥无效或没有权限（401）"_s},
        {429, u"模型服务请求过多或额度不足（429），请稍后再试"_s},
        {503, u"模型服务请求失败（HTTP 503）"_s},
    };
    for (const Case& c : cases) {
        for (bool streamed : {true, false}) {
            Reply r = Reply::events({chatserver::deltaPayload(u"不该出现"_s), "[DONE]"});
            r.status = c.status;
            if (c.status == 401) r.headers.append(chatserver::Headers::value_type("WWW-Authenticate", "Bearer"));
            server.enqueueCompletion(r);
            EXPECT_EQ(errorOf(streamed), c.error) << c.status << (streamed ? " streamed" : " plain");
        }
    }
    EXPECT_TRUE(partials.isEmpty());
}

TEST_F(CoachClientLoopback, StalledServerTimesOut) {
    session.timeout = std::chrono::milliseconds(300);
    Reply stall;
    stall.stall = true;
    server.enqueueCompletion(stall);
    Reply slow = Reply::events({chatserver::deltaPayload(u"先到"_s)});
    slow.hold = true;  // one event, then silence
    server.enqueueCompletion(slow);
    for (bool streamed : {false, true}) {
        try {
            send(streamed);
            ADD_FAILURE() << "no error";
        } catch (const NetworkError& e) {
            EXPECT_EQ(e.code(), NetworkFailure::ServiceTimeout);
            EXPECT_EQ(e.description(), u"请求超时：模型服务长时间没有响应，请稍后重试。"_s);
        }
    }
    EXPECT_EQ(partials, QStringList{u"先到"_s});
}

TEST_F(CoachClientLoopback, ConnectionClosedMidEvent) {
    // A body that ends with the connection: the reply is cut inside an event.
    Reply cut = Reply::events({chatserver::deltaPayload(u"说到一半"_s)});
    cut.framing = Reply::Framing::Close;
    cut.chunks.append("data: {\"choices\":[{\"delta\":{\"con");
    server.enqueueCompletion(cut);
    EXPECT_EQ(errorOf(), u"模型回复连接中断，已收到的内容尚未完成，请重试"_s);
    EXPECT_EQ(partials, QStringList{u"说到一半"_s});

    // A chunked body whose connection drops before its last chunk is a broken
    // transfer: the service closed it.
    partials.clear();
    Reply dropped = Reply::events({chatserver::deltaPayload(u"说到一半"_s)});
    dropped.chunks.append("data: {\"choices\":[{\"delta\":{\"con");
    dropped.cut = true;
    server.enqueueCompletion(dropped);
    try {
        send();
        ADD_FAILURE() << "no error";
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.code(), NetworkFailure::ServiceClosed);
    }
    EXPECT_EQ(partials, QStringList{u"说到一半"_s});
}

TEST_F(CoachClientLoopback, DoneEndsTheCallWhileTheServerHoldsTheConnection) {
    Reply held = Reply::events({chatserver::deltaPayload(u"完整"_s), "[DONE]"});
    held.hold = true;
    server.enqueueCompletion(held);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(send().text, u"完整"_s);
    EXPECT_LT(t.elapsed(), 5000);
}

// A key pressed while the last partial text is handled is taken up before
// the completion, which is a turn of its own: it does not wait behind both.
TEST_F(CoachClientLoopback, InputDuringTheLastPartialTextGoesBeforeTheCompletion) {
    using chatserver::deltaPayload;
    // In one piece, so the last text and the end are read in the same turn.
    Reply reply =
        Reply::events({deltaPayload(u"先问她"_s), deltaPayload(u"哪天有空。"_s), chatserver::finishPayload(u"stop"_s), "[DONE]"});
    reply.chunks = {reply.chunks.join()};
    server.enqueueCompletion(reply);
    QStringList order;
    QObject window;
    const PartialHandler handler = [&](const QString& t) {
        if (t == u"先问她哪天有空。"_s)
            QMetaObject::invokeMethod(
                &window, [&] { order.append(u"key"_s); }, Qt::QueuedConnection);
    };
    const QString completed = u"completed"_s;
    auto call = [&](QCoro::Task<AnalysisResponse> analysis) -> QCoro::Task<void> {
        co_await std::move(analysis);
        order.append(completed);
    };
    asynctest::run(call(CoachClient::analyze(conversation({message(MessageRole::User, u"周末约她吃饭合适吗"_s)}), configuration(),
                                             QString(), library, session, handler)),
                   std::chrono::seconds(10));
    EXPECT_EQ(order.join(u' ').toStdString(), "key completed");
}

TEST_F(CoachClientLoopback, NoServerListening) {
    QString address;
    {
        ChatServer other;
        ASSERT_TRUE(other.listen());
        address = other.baseURL();
    }  // the port is closed now
    try {
        asynctest::run(CoachClient::analyze(conversation({message(MessageRole::User, u"问"_s)}), localConfiguration(address),
                                            QString(), library, session, {}));
        ADD_FAILURE() << "no error";
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.code(), NetworkFailure::ServiceRefused);
        EXPECT_EQ(e.description(), u"无法连接服务器：连接被拒绝。"_s);
    }
}

TEST_F(CoachClientLoopback, ModelListOverLoopback) {
    server.setModels(
        Reply::json(R"({"data":[{"id":"gpt-6.1-sol"},{"id":"gpt-6-astra"},{"id":"gpt-4o-mini-tts"},)"
                    R"({"id":"text-embedding-3-small"},{"id":"model-10"},{"id":"model-9"},{"id":" "},{"object":"x"}]})"));
    ModelConfiguration openAI{ModelProvider::OpenAI, server.baseURL(u"/v1/chat/completions"_s), u"m"_s};
    QList<AvailableModel> list = asynctest::run(CoachClient::models(openAI, QString(), session));
    QStringList ids;
    for (const AvailableModel& m : list) {
        EXPECT_EQ(m.title, m.id);
        ids.append(m.id);
    }
    EXPECT_EQ(ids, (QStringList{u"gpt-6-astra"_s, u"gpt-6.1-sol"_s, u"model-9"_s, u"model-10"_s}));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().method, "GET");
    EXPECT_EQ(server.requests().first().path, "/v1/models");
    EXPECT_FALSE(server.requests().first().hasHeader("Authorization"));

    ModelConfiguration other{ModelProvider::Local, server.baseURL(), u""_s};
    list = asynctest::run(CoachClient::models(other, u"k"_s, session));
    ids.clear();
    for (const AvailableModel& m : list) ids.append(m.id);
    EXPECT_EQ(ids, (QStringList{u"gpt-4o-mini-tts"_s, u"gpt-6-astra"_s, u"gpt-6.1-sol"_s, u"model-9"_s, u"model-10"_s,
                                u"text-embedding-3-small"_s}));
    EXPECT_EQ(server.requests().last().header("Authorization"), "Bearer k");

    struct Case {
        QByteArray body;
        int status;
        QString error;
    } failures[] = {
        {R"({"object":"list"})", 200, u"模型列表返回格式不兼容"_s},
        {R"({"data":[{"id":"a"},"b"]})", 200, u"模型列表返回格式不兼容"_s},
        {R"([])", 200, u"模型列表返回格式不兼容"_s},
        {"not json", 200, u"模型列表返回格式不兼容"_s},
        {"{}", 401, u"API 密钥无效或没有权限（401）"_s},
        {"{}", 429, u"模型服务请求过多或额度不足（429），请稍后再试"_s},
        {"{}", 500, u"模型服务请求失败（HTTP 500）"_s},
    };
    for (const Case& c : failures) {
        server.setModels(Reply::json(c.body, c.status));
        EXPECT_EQ(coachErrorOf([&] { asynctest::run(CoachClient::models(other, QString(), session)); }), c.error)
            << c.body.constData();
    }
    server.setModels(Reply::json(R"({"data":[{"id":""},{"id":5}]})"));
    EXPECT_TRUE(asynctest::run(CoachClient::models(other, QString(), session)).isEmpty());
}

TEST_F(CoachClientLoopback, CancellationEndsEveryKindOfWait) {
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
    Reply stall;
    stall.stall = true;
    server.setModels(stall);
    server.enqueueCompletion(stall);
    Reply held = Reply::events({chatserver::deltaPayload(u"一半"_s)});
    held.hold = true;
    server.enqueueCompletion(held);

    QTimer::singleShot(100, cancellation.get(), [&] { cancellation->cancel(); });
    EXPECT_THROW(asynctest::run(CoachClient::models(configuration(), QString(), session, cancellation), std::chrono::seconds(5)),
                 CancellationError);

    // Completion requests only: the cancelled model list can reach the
    // server late, when the next wait has already begun.
    const auto completions = [this] {
        return std::count_if(server.requests().cbegin(), server.requests().cend(),
                             [](const chatserver::Request& r) { return r.path.endsWith("/chat/completions"); });
    };
    for (bool streamed : {false, true}) {
        auto again = std::make_shared<Cancellation>();
        // Cancelled once the stalled request has reached the server (so the
        // held reply is the next one), and the held one once its first event
        // is seen, however long either takes on a busy machine.
        const auto before = completions();
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, again.get(), [&] {
            if (streamed ? partials.isEmpty() : completions() == before) return;
            watch.stop();
            again->cancel();
        });
        watch.start();
        PartialHandler handler;
        if (streamed) handler = [this](const QString& t) { partials.append(t); };
        EXPECT_THROW(asynctest::run(CoachClient::analyze(conversation({message(MessageRole::User, u"问"_s)}), configuration(),
                                                         QString(), library, session, handler, again),
                                    std::chrono::seconds(5)),
                     CancellationError)
            << streamed;
    }
    EXPECT_EQ(partials, QStringList{u"一半"_s});
}

// Replies as a server may frame them, written raw: what HTTP/1.1 allows is
// read (interim heads, chunk extensions and trailers, parameters on the
// media type, a body that ends with the connection, bare LF line ends, a
// length repeated with the same value), what it forbids is refused (a head
// that is no HTTP, lengths that are signed, not digits or disagree, chunk
// sizes that are signed). libcurl reads a chunk size written 0x as a last
// chunk of size 0 with an extension: the body ends there, empty, and the
// answer fails as cut off, nothing of what followed taken for it.
TEST_F(CoachClientLoopback, StreamedRepliesAreReadHoweverTheServerFramesThem) {
    const QByteArray events = "data: {\"choices\":[{\"delta\":{\"content\":\"好的\"}}]}\n\ndata: [DONE]\n\n";
    const QByteArray half = events.left(20);
    const QByteArray length = QByteArray::number(events.size());
    const QByteArray hexLength = QByteArray::number(events.size(), 16);
    const auto chunked = [&](const QByteArray& size) -> QByteArray {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" +
               events + "\r\n0\r\n\r\n";
    };
    const auto sized = [&](const QByteArray& fields) -> QByteArray {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + fields + "\r\n" + events;
    };
    const QString notHttp = u"服务器的响应不符合 HTTP 协议。"_s;
    struct Case {
        const char* name;
        QByteArray raw;
        QString error;  // the text the user sees; empty: the answer is read
    } cases[] = {
        {"interim head, chunk extension, trailer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
             QByteArray::number(half.size(), 16) + ";part=1\r\n" + half + "\r\n" +
             QByteArray::number(events.size() - half.size(), 16) + "\r\n" + events.mid(20) + "\r\n0\r\nX-End: 1\r\n\r\n",
         {}},
        {"length and a charset",
         "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\nContent-Length: " +
             QByteArray::number(events.size()) + "\r\n\r\n" + events,
         {}},
        {"ended by the close", "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + events, {}},
        {"bare LF line ends",
         "HTTP/1.1 200 OK\nContent-Type: text/event-stream\nContent-Length: " + length + "\n\n" + events,
         {}},
        {"the same length twice", sized("Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n"), {}},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", notHttp},
        {"two lengths", sized("Content-Length: " + length + "\r\nContent-Length: 12\r\n"), notHttp},
        {"a list of two lengths", sized("Content-Length: " + length + ", 12\r\n"), notHttp},
        {"a signed length", sized("Content-Length: +" + length + "\r\n"), notHttp},
        {"a length with more after it", sized("Content-Length: " + length + "x\r\n"), notHttp},
        {"a chunk size written 0x", chunked("0x" + hexLength), u"模型回复连接中断，已收到的内容尚未完成，请重试"_s},
        {"a signed chunk size", chunked("+" + hexLength), notHttp},
        {"a negative chunk size", chunked("-" + hexLength), notHttp},
    };
    for (const Case& c : cases) {
        QTcpServer raw;
        ASSERT_TRUE(raw.listen(QHostAddress::LocalHost));
        QObject::connect(&raw, &QTcpServer::newConnection, &raw, [&raw, &c] {
            QTcpSocket* s = raw.nextPendingConnection();
            s->write(c.raw);
            s->disconnectFromHost();
        });
        const ModelConfiguration local =
            localConfiguration(u"http://127.0.0.1:"_s + QString::number(raw.serverPort()) + u"/v1"_s);
        partials.clear();
        auto call = CoachClient::analyze(conversation({message(MessageRole::User, u"问"_s)}), local, QString(), library, session,
                                         [this](const QString& t) { partials.append(t); });
        if (c.error.isEmpty()) {
            EXPECT_EQ(asynctest::run(std::move(call), std::chrono::seconds(10)).text, u"好的"_s) << c.name;
            EXPECT_EQ(partials, QStringList{u"好的"_s}) << c.name;
            continue;
        }
        try {
            asynctest::run(std::move(call), std::chrono::seconds(10));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const NetworkError& e) {
            EXPECT_EQ(e.code(), NetworkFailure::ServiceProtocol) << c.name;
            EXPECT_EQ(e.description(), c.error) << c.name;
        } catch (const CoachError& e) {
            EXPECT_EQ(e.message(), c.error) << c.name;
        }
        EXPECT_TRUE(partials.isEmpty()) << c.name;
    }
}

// Heads that never end: a head padded past any real one, interim heads
// without end, and one header line without end. Each request stops reading
// with the same text, and the server sees the client go.
TEST_F(CoachClientLoopback, HeadsWithoutEndAreCutOff) {
    struct Case {
        const char* name;
        QByteArray interim;  // written this many times before the head
        QByteArray padding;  // written this many times inside the head
        qint64 count;
    } cases[] = {
        {"a 160 MB head", {}, "X-Padding: " + QByteArray(1000, 'p') + "\r\n", 160'000},
        {"endless 103 heads", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n", {}, qint64(1) << 30},
        {"an endless header line", {}, QByteArray(1000, 'q'), qint64(1) << 30},
    };
    const QString cutOff = u"服务器的响应头过长或没有结束，已停止接收。"_s;
    for (const Case& c : cases) {
        Reply endless = Reply::json(R"({"data":[]})");
        (c.interim.isEmpty() ? endless.headPiece : endless.interimPiece) = c.interim.isEmpty() ? c.padding : c.interim;
        (c.interim.isEmpty() ? endless.headCount : endless.interimCount) = c.count;
        server.setModels(endless);
        for (int i = 0; i < 2; ++i) server.enqueueCompletion(endless);
        const auto failureOf = [](auto&& call) -> QString {
            try {
                call();
            } catch (const TandrilError& e) {
                return e.description();
            }
            return u"<no error>"_s;
        };
        EXPECT_EQ(failureOf([&] { asynctest::run(CoachClient::models(configuration(), QString(), session)); }), cutOff) << c.name;
        for (bool streamed : {true, false})
            EXPECT_EQ(failureOf([&] { send(streamed); }), cutOff) << c.name << (streamed ? " streamed" : " plain");
    }
}

// The model list is read up to 8 MiB: a list of exactly that size is taken,
// a larger one fails as soon as the byte past the cap arrives, however much
// the server would go on sending.
TEST_F(CoachClientLoopback, ModelListIsCappedAtEightMebibytes) {
    const QByteArray list = R"({"data":[{"id":"m"}]})";
    Reply atCap = Reply::json(list);
    atCap.chunks = {"{" + QByteArray(CoachClient::modelListByteLimit - list.size(), ' ') + list.mid(1)};
    ASSERT_EQ(atCap.chunks.first().size(), CoachClient::modelListByteLimit);
    server.setModels(atCap);
    const QList<AvailableModel> models = asynctest::run(CoachClient::models(configuration(), QString(), session));
    ASSERT_EQ(models.size(), 1);
    EXPECT_EQ(models.first().id, u"m"_s);

    Reply flood;
    flood.floodPiece = QByteArray(R"({"id":"m"},)").repeated(1024);
    flood.floodCount = 100'000;  // about a gigabyte
    server.setModels(flood);
    qint64 sent = -1;
    QObject::connect(&server, &ChatServer::exchangeEnded, &server,
                     [&](const chatserver::Request& r, const QString&, qint64) { sent = r.sentBytes; });
    EXPECT_EQ(coachErrorOf([&] { asynctest::run(CoachClient::models(configuration(), QString(), session)); }),
              u"模型列表超过 8 MiB，已停止接收"_s);
    ASSERT_TRUE(waitUntil([&] { return sent >= 0; }, std::chrono::seconds(30)));
    // What the server got out before it saw the client go: the cap and what
    // the sockets' buffers hold, nowhere near the whole.
    EXPECT_LT(sent, 64 << 20);
}
