#include "model/CoachClient.h"

#include "CoachClientTestSupport.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

using namespace Qt::Literals::StringLiterals;
using namespace enginetest;

// The standalone server plays its script: one reply per POST, unexpected
// requests get 500, one JSON log line per request, and SIGTERM stops it.
TEST(ChatServerProgram, PlaysItsScriptLogsRequestsAndStopsOnTerm) {
    QTemporaryDir dir;
    const QString scriptPath = dir.filePath(u"script.json"_s);
    QJsonObject script{
        {u"completions"_s,
         QJsonArray{QJsonObject{{u"events"_s, QJsonArray{uR"({"choices":[{"delta":{"content":"脚本回答"}}]})"_s, u"[DONE]"_s}},
                                {u"hold"_s, true}}}},
        {u"models"_s, QJsonObject{{u"body"_s, uR"({"data":[{"id":"fixture"}]})"_s}}},
    };
    QFile f(scriptPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(script).toJson());
    f.close();

    QProcess server;
    server.start(QString::fromUtf8(TANDRIL_CHAT_SERVER), {u"--script"_s, scriptPath});
    ASSERT_TRUE(server.waitForStarted(5000));
    ASSERT_TRUE(server.waitForReadyRead(5000));
    const QByteArray first = server.readLine().trimmed();
    ASSERT_TRUE(first.startsWith("LISTENING ")) << first.constData();
    const QString base = u"http://127.0.0.1:"_s + QString::fromLatin1(first.mid(10)) + u"/v1"_s;

    KnowledgeLibrary library(u"/nonexistent-tandril-fixture"_s);
    const EngineSession session = EngineSession::standard();
    const Conversation c = conversation({message(u"user"_s, u"问"_s)});
    AnalysisResponse r =
        asynctest::run(CoachClient::analyze(c, localConfiguration(base), QString(), library, session, [](const QString&) {}));
    EXPECT_EQ(r.text, u"脚本回答"_s);
    // The script had one completion: the second POST is unexpected.
    EXPECT_EQ(
        coachErrorOf([&] { asynctest::run(CoachClient::analyze(c, localConfiguration(base), QString(), library, session)); }),
        u"模型服务请求失败（HTTP 500）"_s);
    QList<AvailableModel> models =
        asynctest::run(CoachClient::models(ModelConfiguration{u"本地模型"_s, base, QString()}, QString(), session));
    ASSERT_EQ(models.size(), 1);
    EXPECT_EQ(models.first().id, u"fixture"_s);

    QList<QJsonObject> log;
    for (int i = 0; i < 50 && log.size() < 3; ++i) {
        server.waitForReadyRead(100);
        while (server.canReadLine()) log.append(QJsonDocument::fromJson(server.readLine()).object());
    }
    ASSERT_EQ(log.size(), 3);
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
