#include "model/CoachClient.h"

#include "CoachClientTestSupport.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace Qt::Literals::StringLiterals;
using namespace enginetest;

namespace {

// Writes the script into `dir` and starts the program on it; returns the
// port it printed, or 0.
quint16 startServer(QProcess& server, const QTemporaryDir& dir, const QJsonObject& script) {
    const QString scriptPath = dir.filePath(u"script.json"_s);
    QFile f(scriptPath);
    if (!f.open(QIODevice::WriteOnly)) return 0;
    f.write(QJsonDocument(script).toJson());
    f.close();
    server.start(QString::fromUtf8(TANDRIL_CHAT_SERVER), {u"--script"_s, scriptPath});
    if (!server.waitForStarted(5000) || !server.waitForReadyRead(5000)) return 0;
    const QByteArray first = server.readLine().trimmed();
    return first.startsWith("LISTENING ") ? quint16(first.mid(10).toUInt()) : 0;
}

// A server script that floods `bytes` of one event repeated, as fast as it can.
QJsonObject floodScript(qint64 bytes) {
    const QByteArray event =
        "data: " +
        QJsonDocument(
            QJsonObject{{u"choices"_s,
                         QJsonArray{QJsonObject{{u"index"_s, 0},
                                                {u"delta"_s, QJsonObject{{u"content"_s, u"她可能只是在忙，"_s.repeated(30)}}}}}}})
            .toJson(QJsonDocument::Compact) +
        "\n\n";
    return QJsonObject{
        {u"completions"_s,
         QJsonArray{QJsonObject{
             {u"contentType"_s, u"text/event-stream"_s},
             {u"framing"_s, u"chunked"_s},
             {u"flood"_s, QJsonObject{{u"piece"_s, QString::fromUtf8(event)}, {u"count"_s, qint64(bytes / event.size())}}},
         }}}};
}

// What the heap holds now, all threads together; the sanitizer's count
// leaves out the freed memory it keeps in quarantine.
size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace

// The standalone server plays its script: one reply per POST, unexpected
// requests get 500, one JSON log line per request, and SIGTERM stops it.
TEST(ChatServerProgram, PlaysItsScriptLogsRequestsAndStopsOnTerm) {
    QTemporaryDir dir;
    const QJsonObject script{
        {u"completions"_s,
         QJsonArray{QJsonObject{{u"events"_s, QJsonArray{uR"({"choices":[{"delta":{"content":"脚本回答"}}]})"_s, u"[DONE]"_s}},
                                {u"hold"_s, true}}}},
        {u"models"_s, QJsonObject{{u"body"_s, uR"({"data":[{"id":"fixture"}]})"_s}}},
    };
    QProcess server;
    const quint16 port = startServer(server, dir, script);
    ASSERT_NE(port, 0);
    const QString base = u"http://127.0.0.1:"_s + QString::number(port) + u"/v1"_s;

    KnowledgeLibrary library(u"/nonexistent-tandril-fixture"_s);
    const EngineSession session = EngineSession::standard();
    const Conversation c = conversation({message(MessageRole::User, u"问"_s)});
    AnalysisResponse r =
        asynctest::run(CoachClient::analyze(c, localConfiguration(base), QString(), library, session, [](const QString&) {}));
    EXPECT_EQ(r.text, u"脚本回答"_s);
    // The script had one completion: the second POST is unexpected.
    EXPECT_EQ(
        coachErrorOf([&] { asynctest::run(CoachClient::analyze(c, localConfiguration(base), QString(), library, session)); }),
        u"模型服务请求失败（HTTP 500）"_s);
    QList<AvailableModel> models =
        asynctest::run(CoachClient::models(ModelConfiguration{ModelProvider::Local, base, QString()}, QString(), session));
    ASSERT_EQ(models.size(), 1);
    EXPECT_EQ(models.first().id, u"fixture"_s);

    QList<QJsonObject> log;
    for (int i = 0; i < 50 && log.size() < 3; ++i) {
        server.waitForReadyRead(100);
        while (server.canReadLine()) log.append(QJsonDocument::fromJson(server.readLine()).object());
    }
    ASSERT_EQ(log.size(), 3);
    // Lines come when exchanges end; the held one ends when the client lets go.
    std::sort(log.begin(), log.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(u"index"_s).toInt() < b.value(u"index"_s).toInt();
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(log[i].value(u"index"_s).toInt(-1), i);
    EXPECT_EQ(log[0].value(u"ended"_s), u"client-closed"_s);
    EXPECT_EQ(log[1].value(u"ended"_s), u"completed"_s);
    EXPECT_EQ(log[0].value(u"unexpected"_s), QJsonValue(false));
    EXPECT_EQ(log[1].value(u"unexpected"_s), QJsonValue(true));
    EXPECT_EQ(log[2].value(u"unexpected"_s), QJsonValue(false));
    EXPECT_LE(log[0].value(u"receivedMs"_s).toInteger(), log[0].value(u"endedMs"_s).toInteger());
    EXPECT_EQ(log[0].value(u"method"_s), u"POST"_s);
    EXPECT_EQ(log[0].value(u"path"_s), u"/v1/chat/completions"_s);
    EXPECT_EQ(log[0].value(u"headers"_s).toObject().value(u"accept"_s), u"text/event-stream, application/json"_s);
    EXPECT_EQ(jsonObject(log[0].value(u"body"_s).toString().toUtf8()).value(u"stream"_s), QJsonValue(true));
    EXPECT_EQ(log[2].value(u"method"_s), u"GET"_s);
    EXPECT_EQ(log[2].value(u"path"_s), u"/v1/models"_s);

    ::kill(pid_t(server.processId()), SIGTERM);
    ASSERT_TRUE(server.waitForFinished(5000));
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
}

// A held reply with a time limit is ended by the server, and an exchange
// still open at SIGTERM is logged as ended by the server too.
TEST(ChatServerProgram, LogsExchangesTheServerEnded) {
    QTemporaryDir dir;
    const QJsonObject held{{u"events"_s, QJsonArray{uR"({"choices":[{"delta":{"content":"半"}}]})"_s}}, {u"hold"_s, true}};
    QJsonObject timed = held;
    timed.insert(u"holdMs"_s, 100);
    QProcess server;
    const quint16 port = startServer(server, dir, QJsonObject{{u"completions"_s, QJsonArray{timed, held}}});
    ASSERT_NE(port, 0);

    const QByteArray request = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    QTcpSocket timedOut, open;
    for (QTcpSocket* s : {&timedOut, &open}) {
        s->connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(s->waitForConnected(5000));
        s->write(request);
        ASSERT_TRUE(s->waitForBytesWritten(5000));
        // One at a time, so that the script's order is the sockets' order.
        ASSERT_TRUE(s->waitForReadyRead(5000));
    }
    // The first is closed by the server after its hold time.
    EXPECT_TRUE(timedOut.state() == QAbstractSocket::UnconnectedState || timedOut.waitForDisconnected(5000));

    ::kill(pid_t(server.processId()), SIGTERM);
    ASSERT_TRUE(server.waitForFinished(5000));
    QList<QJsonObject> log;
    for (const QByteArray& line : server.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) log.append(QJsonDocument::fromJson(line).object());
    ASSERT_EQ(log.size(), 2);
    for (const QJsonObject& entry : log) EXPECT_EQ(entry.value(u"ended"_s), u"server-ended"_s);
    EXPECT_EQ(log[0].value(u"index"_s).toInt(), 0);
    EXPECT_GE(log[0].value(u"endedMs"_s).toInteger() - log[0].value(u"receivedMs"_s).toInteger(), 100);
    EXPECT_EQ(log[1].value(u"index"_s).toInt(), 1);
}

// A server in a process of its own sends 1 GiB of events as fast as it can.
// The call ends at the cap with its text, after the events before it were
// handed over.
TEST(ChatServerProgram, AFloodEndsAtTheCapWhileTheServerStillSends) {
    QTemporaryDir dir;
    const QJsonObject script = floodScript(qint64(1) << 30);
    QProcess server;
    const quint16 port = startServer(server, dir, script);
    ASSERT_NE(port, 0);
    KnowledgeLibrary library(u"/nonexistent-tandril-fixture"_s);
    QString last;  // one text kept, not every one
    auto call = CoachClient::analyze(conversation({message(MessageRole::User, u"问"_s)}),
                                     localConfiguration(u"http://127.0.0.1:"_s + QString::number(port) + u"/v1"_s), QString(),
                                     library, EngineSession::standard(), [&](const QString& t) { last = t; });
    EXPECT_EQ(coachErrorOf([&] { asynctest::run(std::move(call), std::chrono::seconds(240)); }),
              u"模型响应超过 8 MiB，已停止接收；已收到的内容尚未完成"_s);
    EXPECT_TRUE(last.startsWith(u"她可能只是在忙，"_s));
    // The client let go while the server still had most of it to send.
    QJsonObject exchange;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (server.canReadLine()) exchange = QJsonDocument::fromJson(server.readLine()).object();
            return !exchange.isEmpty();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(exchange.value(u"ended"_s).toString(), u"client-closed"_s);
    EXPECT_LT(exchange.value(u"sentBytes"_s).toDouble(), double(qint64(64) << 20));
    server.terminate();
    server.waitForFinished(5000);
}

// The same flood while the caller's thread is held up by its first partial
// text, as a durable save of a large history holds the window: the body is
// read and capped elsewhere, so the server is let go while the thread is
// still held, and what was taken in meanwhile is the cap, not the flood.
TEST(ChatServerProgram, AFloodEndsAtTheCapWhileTheCallersThreadIsHeld) {
    QTemporaryDir dir;
    QProcess server;
    const quint16 port = startServer(server, dir, floodScript(qint64(1) << 30));
    ASSERT_NE(port, 0);
    KnowledgeLibrary library(u"/nonexistent-tandril-fixture"_s);
    QJsonObject exchange;  // the server's log line, read while held
    size_t heldHeap = 0;
    int partials = 0;
    QString last;
    const size_t before = liveHeapBytes();
    auto call = CoachClient::analyze(conversation({message(MessageRole::User, u"问"_s)}),
                                     localConfiguration(u"http://127.0.0.1:"_s + QString::number(port) + u"/v1"_s), QString(),
                                     library, EngineSession::standard(), [&](const QString& t) {
                                         last = t;
                                         if (partials++ > 0) return;
                                         const QDeadlineTimer deadline(std::chrono::seconds(120));
                                         while (!server.canReadLine() && !deadline.hasExpired()) server.waitForReadyRead(100);
                                         exchange = QJsonDocument::fromJson(server.readLine()).object();
                                         heldHeap = liveHeapBytes();
                                     });
    EXPECT_EQ(coachErrorOf([&] { asynctest::run(std::move(call), std::chrono::seconds(240)); }),
              u"模型响应超过 8 MiB，已停止接收；已收到的内容尚未完成"_s);
    EXPECT_GT(partials, 1);
    EXPECT_TRUE(last.startsWith(u"她可能只是在忙，"_s));
    EXPECT_EQ(exchange.value(u"ended"_s).toString(), u"client-closed"_s);
    EXPECT_LT(exchange.value(u"sentBytes"_s).toDouble(), double(qint64(64) << 20));
    // The cap's 8 MiB and room, not the hundreds of MB the server sent.
    EXPECT_LT(heldHeap - std::min(heldHeap, before), size_t(48) << 20) << (heldHeap - before) / 1024 << " kB";
    server.terminate();
    server.waitForFinished(5000);
}
