// The direct-send mode against the standalone loopback fixture: exit code,
// exact lines, the one request the fixture saw and what the run left.

#include "FixtureRun.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;
using namespace fixturerun;

namespace {

const QString kPass = u"PASS: one-step send, duplicate prevention, attached input, answer saved; local fixture only."_s;
const QString kIncomplete = u"FAIL: Single send did not complete directly with one response\n"_s;

QJsonObject bodyOf(const QJsonObject& request) {
    return QJsonDocument::fromJson(request.value(u"body"_s).toString().toUtf8()).object();
}

QString contentOf(const QJsonObject& body, const QString& role, bool last) {
    QString found;
    for (const QJsonValue& v : body.value(u"messages"_s).toArray()) {
        if (v.toObject().value(u"role"_s).toString() != role) continue;
        found = v.toObject().value(u"content"_s).toString();
        if (!last) break;
    }
    return found;
}

void expectNothingLeft(const PrivateHome& home) {
    for (const QString& name : entries(home.tmp()))
        EXPECT_FALSE(name.startsWith(u"Tandril-direct-send-"_s)) << name.toStdString();
    EXPECT_TRUE(leftoverSuites(home).isEmpty()) << leftoverSuites(home).join(u' ').toStdString();
}

// The check modes run once against a fixture that answers with `replies`.
struct FixtureSend {
    PrivateHome home;
    FixtureServer server;
    ProcessResult result;
    FixtureSend(const QJsonArray& replies, const QStringList& modes) : server(replies) {
        if (!server.base().isEmpty()) result = runTandril(modes + QStringList{server.base()}, home.environment());
    }
    bool ran() const { return !server.base().isEmpty() && result.finished; }
};

}  // namespace

// One send, one request: the question carries the attachment's hidden text,
// three requestAnalysis calls make one exchange, and the answer may arrive
// as events (with white space around it) or as one JSON reply.
TEST(DirectSendMode, OneSendMakesOneRequestWithTheAttachment) {
    const struct {
        const char* name;
        QJsonObject reply;
    } cases[] = {
        {"events with a trailing newline", streamed({u"SYNTHETIC_"_s, u"REPLY\n"_s}, 20)},
        {"one JSON reply", jsonReply(u"  SYNTHETIC_REPLY  "_s)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureSend send({c.reply}, {u"--direct-send-check"_s});
        ASSERT_TRUE(send.ran()) << "fixture at " << send.server.base().toStdString();
        const ProcessResult& r = send.result;
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, kPass + u'\n');
        EXPECT_EQ(r.err, QString());

        const QList<QJsonObject> log = send.server.requests();
        ASSERT_EQ(log.size(), 1);
        EXPECT_EQ(log[0].value(u"method"_s), u"POST"_s);
        EXPECT_EQ(log[0].value(u"path"_s), u"/v1/chat/completions"_s);
        const QJsonObject body = bodyOf(log[0]);
        EXPECT_EQ(body.value(u"model"_s), u"synthetic-model"_s);
        EXPECT_EQ(body.value(u"stream"_s), QJsonValue(true));
        EXPECT_EQ(contentOf(body, u"user"_s, true),
                  u"虚构问题：如何安排一次见面？\n\n【仅供后台参考，不展示原文】\nSYNTHETIC_ATTACHMENT"_s);
        EXPECT_FALSE(contentOf(body, u"system"_s, false).contains(u"VOICE_SAMPLE_SENTINEL"_s));
        expectNothingLeft(send.home);
    }
}

// With the modifier the voice sentinels reach the system prompt, and the
// restart, limit, isolation and routing steps pass over the bundled library.
TEST(DirectSendMode, NaturalReplyVariantCarriesTheVoice) {
    FixtureSend send({streamed({u"SYNTHETIC_REPLY"_s})}, {u"--natural-reply-check"_s, u"--direct-send-check"_s});
    ASSERT_TRUE(send.ran()) << "fixture at " << send.server.base().toStdString();
    const ProcessResult& r = send.result;
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, kPass + u'\n');
    const QList<QJsonObject> log = send.server.requests();
    ASSERT_EQ(log.size(), 1);
    const QString system = contentOf(bodyOf(log[0]), u"system"_s, false);
    for (const QString& sentinel : {u"VOICE_SAMPLE_SENTINEL"_s, u"VOICE_PREFERENCE_SENTINEL"_s, u"VOICE_AVOID_SENTINEL"_s})
        EXPECT_TRUE(system.contains(sentinel)) << sentinel.toStdString();
    expectNothingLeft(send.home);
}

// Replies that are not exactly the fixture answer, an HTTP error and a
// second exchange all fail with the one text, and still leave nothing.
TEST(DirectSendMode, AnythingButOneCleanExchangeFails) {
    const struct {
        const char* name;
        QJsonObject reply;
    } cases[] = {
        {"extra text", streamed({u"SYNTHETIC_REPLY 多一句"_s})},
        {"HTTP error", status(500)},
        {"too slow", streamed({u"SYNTHETIC_REPLY"_s}, 1500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureSend send({c.reply}, {u"--direct-send-check"_s});
        ASSERT_TRUE(send.ran()) << "fixture at " << send.server.base().toStdString();
        const ProcessResult& r = send.result;
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, QString());
        EXPECT_EQ(r.err, kIncomplete);
        EXPECT_EQ(send.server.requests().size(), 1);
        expectNothingLeft(send.home);
    }
}

// Only 127.0.0.1 as typed is a fixture; nothing is made for any other.
TEST(DirectSendMode, OnlyTheIPv4LoopbackIsAccepted) {
    for (const QString& endpoint : {u"http://localhost:9/v1"_s, u"http://[::1]:9/v1"_s, u"http://127.0.0.2:9/v1"_s,
                                    u"https://api.example.com/v1"_s, u"not a url"_s, u""_s}) {
        SCOPED_TRACE(endpoint.toStdString());
        PrivateHome home;
        const ProcessResult r = runTandril({u"--direct-send-check"_s, endpoint}, home.environment());
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, u"FAIL: Check requires loopback fixture\n"_s);
        EXPECT_TRUE(entries(home.tmp()).isEmpty()) << entries(home.tmp()).join(u' ').toStdString();
        EXPECT_TRUE(leftoverSuites(home).isEmpty());
    }
}
