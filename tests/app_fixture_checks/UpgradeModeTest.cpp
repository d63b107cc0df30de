// The upgrade modes against the standalone loopback fixture: exit code,
// exact lines, the requests the fixture saw, and what ROOT and the home hold
// afterwards (no settings suite, no immutable flag, no temporary file).

#include "FixtureRun.h"

#include "checks/SelfCheckSupport.h"

#include "records/Records.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace fixturerun;

namespace {

const QString kThreeCandidates =
    u"先给你三条。\n\n### 1. 自然一点\n“好呀，周六见。”\n\n### 2. 轻松一点\n“行呀，周六一起去。”\n\n### 3. 直接一点\n“那就定周六吧。”\n\n选择建议：第一条就够。"_s;

struct UpgradeRun {
    PrivateHome home;
    QString root() const { return home.path() + u"/root"_s; }
    ProcessResult upgrade(const QString& mode, const QString& endpoint) {
        QDir().mkpath(root());
        return runTandril({u"--upgrade-check"_s, mode, endpoint, root()}, home.environment());
    }
    // ROOT holds only what the store writes for good.
    void expectClean() const {
        for (const QString& name : entries(root()))
            EXPECT_TRUE(name == u"conversations.json"_s || name == u"Backups"_s) << name.toStdString();
        EXPECT_FALSE(isImmutable(root() + u"/conversations.json"_s));
        EXPECT_TRUE(leftoverSuites(home).isEmpty()) << leftoverSuites(home).join(u' ').toStdString();
    }
};

void expectPass(const ProcessResult& r, const QString& mode) {
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, u"PASS: upgrade "_s + mode + u'\n');
    EXPECT_EQ(r.err, QString());
}

void expectFail(const ProcessResult& r, const QString& text) {
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, QString());
    EXPECT_EQ(r.err, u"FAIL: "_s + text + u'\n');
}

QString lastUserContent(const QJsonObject& request) {
    const QJsonObject body = QJsonDocument::fromJson(request.value(u"body"_s).toString().toUtf8()).object();
    QString last;
    for (const QJsonValue& v : body.value(u"messages"_s).toArray())
        if (v.toObject().value(u"role"_s) == u"user"_s) last = v.toObject().value(u"content"_s).toString();
    return last;
}

}  // namespace

// "fail" keeps the attachment and the failed answer in ROOT; "retry", a
// second launch, resends that question with the hidden text once.
TEST(UpgradeMode, FailThenRetryOverTheSameRoot) {
    UpgradeRun run;
    {
        FixtureServer server({status(500)});
        ASSERT_FALSE(server.base().isEmpty());
        expectPass(run.upgrade(u"fail"_s, server.base()), u"fail"_s);
        EXPECT_EQ(server.requests().size(), 1);
    }
    const ConversationSnapshot afterFail = ConversationSnapshot::load(run.root() + u"/conversations.json"_s);
    ASSERT_EQ(afterFail.conversations.size(), 1);
    ASSERT_EQ(afterFail.conversations[0].messages.size(), 2);
    EXPECT_EQ(afterFail.conversations[0].messages[1].generationState, GenerationState::Failed);
    ASSERT_TRUE(afterFail.conversations[0].pendingAttachment);
    EXPECT_EQ(afterFail.conversations[0].pendingAttachment->text, u"PRIVATE_RETRY_SENTINEL"_s);
    run.expectClean();

    FixtureServer server({streamed({u"好的，周六见。"_s})});
    expectPass(run.upgrade(u"retry"_s, server.base()), u"retry"_s);
    const QList<QJsonObject> log = server.requests();
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(lastUserContent(log[0]),
              u"虚构问题：我们周六见面，怎么回复？\n\n【仅供后台参考，不展示原文】\nPRIVATE_RETRY_SENTINEL"_s);
    const ConversationSnapshot afterRetry = ConversationSnapshot::load(run.root() + u"/conversations.json"_s);
    ASSERT_EQ(afterRetry.conversations.size(), 1);
    EXPECT_FALSE(afterRetry.conversations[0].pendingAttachment);
    run.expectClean();
}

TEST(UpgradeMode, ProgressCancelAndMemoryPass) {
    const QString memoryReply =
        u"好的，周六见。\n<tdr-memory>{\"items\":[{\"text\":\"已约周六见面\",\"quote\":\"约好周六见面\",\"kind\":\"progress\"}]}</tdr-memory>"_s;
    const struct {
        QString mode;
        QJsonObject reply;
    } cases[] = {
        {u"progress"_s, streamed({kThreeCandidates.left(12), kThreeCandidates.mid(12)}, 150)},
        {u"cancel"_s, streamed({u"写到一半"_s}, 0, false)},
        {u"memory"_s, streamed({memoryReply})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        UpgradeRun run;
        FixtureServer server({c.reply});
        ASSERT_FALSE(server.base().isEmpty());
        expectPass(run.upgrade(c.mode, server.base()), c.mode);
        EXPECT_EQ(server.requests().size(), 1);
        run.expectClean();
    }
}

// The domain fixtures, the streaming check and the backup sequence; the
// sequence locks the history file, so it needs a file system and rights that
// allow the immutable flag.
TEST(UpgradeMode, DomainRunsItsThreeStagesAndUnlocks) {
    UpgradeRun run;
    QDir().mkpath(run.root());
    if (!immutableFlagWorks(run.root())) GTEST_SKIP() << "the immutable flag cannot be set here";
    expectPass(run.upgrade(u"domain"_s, u"http://127.0.0.1:9/v1"_s), u"domain"_s);
    run.expectClean();
    const QStringList backups = entries(run.root() + u"/Backups"_s);
    EXPECT_FALSE(backups.isEmpty());
    const ConversationSnapshot restored = ConversationSnapshot::load(run.root() + u"/conversations.json"_s);
    ASSERT_FALSE(restored.conversations.isEmpty());
    EXPECT_EQ(restored.conversations[0].profile.alias, u"虚构备份对象"_s);
}

// "domain-only" and a mistyped MODE touch neither ROOT nor the settings.
TEST(UpgradeMode, DomainOnlyAndUnknownModesLeaveRootEmpty) {
    {
        UpgradeRun run;
        expectPass(run.upgrade(u"domain-only"_s, u"not even a url"_s), u"domain-only"_s);
        EXPECT_TRUE(entries(run.root()).isEmpty());
        EXPECT_TRUE(entries(run.home.configHome()).isEmpty());
    }
    for (const QString& mode : {u"Domain"_s, u"fail "_s, u""_s, u"--domain"_s}) {
        SCOPED_TRACE(mode.toStdString());
        UpgradeRun run;
        expectFail(run.upgrade(mode, u"http://127.0.0.1:9/v1"_s), u"Unknown upgrade check mode"_s);
        EXPECT_TRUE(entries(run.root()).isEmpty());
        EXPECT_TRUE(entries(run.home.configHome()).isEmpty());
    }
}

// ROOT given relative to the working directory is used there.
TEST(UpgradeMode, RetryOverAnEmptyRootLostTheInput) {
    UpgradeRun run;
    QDir().mkpath(run.root());
    FixtureServer server({streamed({u"不该被请求"_s})});
    expectFail(
        runTandril({u"--upgrade-check"_s, u"retry"_s, server.base(), u"root"_s}, run.home.environment(), 120000, run.home.path()),
        u"Upgrade: restart lost failed input"_s);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(QFile::exists(run.root() + u"/conversations.json"_s));
    run.expectClean();
}

// A server that answers never shows the error "fail" waits for.
TEST(UpgradeMode, FailAgainstASucceedingServerTimesOut) {
    UpgradeRun run;
    FixtureServer server({streamed({u"成功的回答"_s})});
    expectFail(run.upgrade(u"fail"_s, server.base()), u"Upgrade condition timed out"_s);
    EXPECT_EQ(server.requests().size(), 1);
    run.expectClean();
}

// A remote ENDPOINT fails at once for every mode that makes a store, before
// the store or the suite exists.
TEST(UpgradeMode, RemoteEndpointsFailAtOnce) {
    for (const QString& mode : {u"fail"_s, u"retry"_s, u"progress"_s, u"cancel"_s, u"memory"_s}) {
        for (const QString& endpoint : {u"https://api.example.com/v1"_s, u"http://127.0.0.2:9/v1"_s}) {
            SCOPED_TRACE(QString(mode + u' ' + endpoint).toStdString());
            UpgradeRun run;
            expectFail(run.upgrade(mode, endpoint), u"Upgrade: endpoint must be a loopback fixture"_s);
            EXPECT_TRUE(entries(run.root()).isEmpty());
            EXPECT_TRUE(entries(run.home.configHome()).isEmpty());
        }
    }
}

// "domain" sends nothing: ENDPOINT is only copied into the configuration, so
// any text will do.
TEST(UpgradeMode, DomainTakesAnyEndpointText) {
    for (const QString& endpoint : {u"https://api.example.com/v1"_s, u"not even a url"_s}) {
        SCOPED_TRACE(endpoint.toStdString());
        UpgradeRun run;
        QDir().mkpath(run.root());
        if (!immutableFlagWorks(run.root())) GTEST_SKIP() << "the immutable flag cannot be set here";
        expectPass(run.upgrade(u"domain"_s, endpoint), u"domain"_s);
        run.expectClean();
    }
}

// "fail" exists to prove that a failed answer leaves its question and
// attachment on disk for "retry". A ROOT that cannot hold the history file
// fails the question before it is sent: that is no pass.
TEST(UpgradeMode, FailOverARootThatCannotHoldTheHistoryFails) {
    FixtureServer server({status(500)});
    ASSERT_FALSE(server.base().isEmpty());
    {
        SCOPED_TRACE("ROOT is a regular file");
        UpgradeRun run;
        QFile file(run.root());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        expectFail(runTandril({u"--upgrade-check"_s, u"fail"_s, server.base(), run.root()}, run.home.environment()),
                   u"Upgrade: failure lost attachment/state"_s);
    }
    UpgradeRun run;
    QDir().mkpath(run.root());
    if (immutableFlagWorks(run.root())) {
        SCOPED_TRACE("ROOT is immutable");
        ASSERT_NO_THROW(selfcheck::setImmutable(run.root(), true));
        const ProcessResult r = run.upgrade(u"fail"_s, server.base());
        selfcheck::setImmutable(run.root(), false);
        expectFail(r, u"Upgrade: failure lost attachment/state"_s);
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

// The cancel mode cancels what it saw streaming; an answer that ended before
// it could be cancelled fails at once, whatever the machine's load.
TEST(UpgradeMode, CancelOfAnAnswerThatEndedFirstFails) {
    UpgradeRun run;
    FixtureServer server({jsonReply(u"一次答完"_s)});
    ASSERT_FALSE(server.base().isEmpty());
    expectFail(run.upgrade(u"cancel"_s, server.base()), u"Upgrade: cancel lost partial answer"_s);
    EXPECT_EQ(server.requests().size(), 1);
}

// Without the right to set the flag the sequence cannot prove the locked
// restore: it fails with the system's error and never passes.
TEST(UpgradeMode, DomainFailsWhenTheLockCannotBeSet) {
    if (::geteuid() != 0 || QStandardPaths::findExecutable(u"setpriv"_s).isEmpty())
        GTEST_SKIP() << "needs root and setpriv to withhold the immutable capability";
    UpgradeRun run;
    QDir().mkpath(run.root());
    QProcess p;
    p.setProcessEnvironment(run.home.environment());
    p.start(u"setpriv"_s, {u"--bounding-set"_s, u"-linux_immutable"_s, tandrilExecutable(), u"--upgrade-check"_s, u"domain"_s,
                           u"http://127.0.0.1:9/v1"_s, run.root()});
    ASSERT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()), QString());
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()), u"FAIL: 没有权限访问该文件。\n"_s);
    run.expectClean();
}
