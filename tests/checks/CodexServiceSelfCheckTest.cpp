// The Codex stage of the self-check against the fake runtime.

#include "checks/CodexServiceSelfCheck.h"
#include "support/CodexTestSupport.h"
#include "support/EnvironmentGuard.h"

using namespace Qt::Literals::StringLiterals;
using namespace codextest;
using namespace std::chrono_literals;

namespace {

// Starts from an answer that should pass, lays the overrides over it and takes the removed key out
// last, so removal wins if both name the same feature. Without a second argument nothing is taken
// out.
QJsonObject features(const QJsonObject& overrides, const QString& removed = {}) {
    QJsonObject f{{u"shell_tool"_s, false}, {u"unified_exec"_s, false}, {u"code_mode_host"_s, false}, {u"apps"_s, false},
                  {u"plugins"_s, false},    {u"hooks"_s, false},        {u"memories"_s, true}};  // not one of the tool features
    for (auto it = overrides.begin(); it != overrides.end(); ++it) f.insert(it.key(), it.value());
    f.remove(removed);
    return f;
}

// Takes any JSON value, not only an object, so that a config of the wrong type can be sent inside
// an otherwise well-formed reply.
QJsonObject configAnswer(const QJsonValue& config) { return QJsonObject{{u"result"_s, QJsonObject{{u"config"_s, config}}}}; }

class CodexServiceSelfCheckTest : public ::testing::Test {
protected:
    void SetUp() override { fake.wrapForAnyHome(); }
    void TearDown() override {
        // gtest runs TearDown even after a fatal assertion in the test body, so the checks for a
        // leftover child and folder cover the failing paths too.
        drainEvents();
        EXPECT_TRUE(waitUntil([] { return childProcessCount() == 0; }, 5s)) << "the check left a child behind";
        // The private folder is the child's home; every one the check made must be gone.
        for (const QJsonObject& launch : fake.launches()) {
            const QString home = launch.value(u"env"_s).toObject().value(u"HOME"_s).toString();
            // A launch without HOME gives an empty string here, which fails the prefix test. The
            // existence test below would let it through, since an empty path does not exist.
            EXPECT_TRUE(home.startsWith(QDir::tempPath() + u"/tandril-codex-self-check-"_s)) << home.toStdString();
            EXPECT_FALSE(QFileInfo::exists(home)) << "the check left its folder behind";
        }
    }
    // The failure text of one whole check, or an empty string when it passed.
    QString run() {
        return failureOf([] { asynctest::run(CodexServiceSelfCheck::run(), 20s); });
    }

    FakeCodex fake;
};

}  // namespace

TEST_F(CodexServiceSelfCheckTest, PassesWithAnIsolatedRuntimeAndAsksTheThreeQuestions) {
    EXPECT_EQ(run(), QString());
    const auto launches = fake.launches();
    // Must be fatal: the next line indexes the first launch.
    ASSERT_EQ(launches.size(), 1);
    const QJsonObject env = launches[0].value(u"env"_s).toObject();
    EXPECT_EQ(env.value(u"HOME"_s), env.value(u"CODEX_HOME"_s));
    // Also rules out that the two values above are equal only because both are missing.
    EXPECT_TRUE(env.value(u"HOME"_s).toString().startsWith(QDir::tempPath() + u"/tandril-codex-self-check-"_s));
    QStringList methods;
    for (const QJsonObject& r : fake.requests()) methods.append(r.value(u"method"_s).toString());
    // The list is compared in order: after the handshake the account is asked for first, so that
    // an inherited one is found before anything else is requested.
    EXPECT_EQ(methods, (QStringList{u"initialize"_s, u"account/read"_s, u"config/read"_s, u"model/list"_s}));
    EXPECT_EQ(fake.requests(u"config/read"_s)[0].value(u"params"_s).toObject(), (QJsonObject{{u"includeLayers"_s, false}}));
    EXPECT_EQ(fake.requests(u"model/list"_s)[0].value(u"params"_s).toObject(),
              (QJsonObject{{u"includeHidden"_s, false}, {u"limit"_s, 1}}));
}

// The child being stopped is asserted in TearDown. The body shows the text and that the check went
// no further.
TEST_F(CodexServiceSelfCheckTest, InheritedAccountFailsAndStillStopsTheChild) {
    fake.setScript({{u"methods"_s, QJsonObject{{u"account/read"_s,
                                                QJsonArray{reply({{u"account"_s, QJsonObject{{u"type"_s, u"chatgpt"_s}}}})}}}}});
    EXPECT_EQ(run(), u"隔离运行时意外继承了账号，已停止自检"_s);
    // No config request means the check ended at the account answer and did not carry on to fail
    // later.
    EXPECT_TRUE(fake.requests(u"config/read"_s).isEmpty());
}

TEST_F(CodexServiceSelfCheckTest, AnyToolFeatureNotSwitchedOffFails) {
    // In turn: a tool feature switched on, one missing, one holding the string "false", features
    // as a list, no features at all, and a config that is no object. Only a boolean false counts
    // as switched off, so an absent or mistyped value must fail like a true one.
    const QList<QJsonValue> configs = {
        QJsonObject{{u"features"_s, features({{u"hooks"_s, true}})}},
        QJsonObject{{u"features"_s, features({}, u"shell_tool"_s)}},
        QJsonObject{{u"features"_s, features({{u"apps"_s, u"false"_s}})}},
        QJsonObject{{u"features"_s, QJsonArray()}},
        QJsonObject(),
        QJsonValue(u"config"_s),
    };
    for (const QJsonValue& config : configs) {
        SCOPED_TRACE(QJsonDocument(QJsonObject{{u"c"_s, config}}).toJson(QJsonDocument::Compact).toStdString());
        // Replaces only the config answer, so the account question ahead of it is still passed in
        // these rounds.
        fake.setScript({{u"methods"_s, QJsonObject{{u"config/read"_s, QJsonArray{configAnswer(config)}}}}});
        EXPECT_EQ(run(), u"Codex 工具隔离配置自检失败"_s);
        drainEvents();
        // Waits for this round's child to end before the next script is set, so that rounds do not
        // overlap and a leftover child is reported under the config that caused it.
        EXPECT_TRUE(waitUntil([] { return childProcessCount() == 0; }, 5s));
    }
    // The same features all false pass.
    fake.setScript(
        {{u"methods"_s, QJsonObject{{u"config/read"_s, QJsonArray{configAnswer(QJsonObject{{u"features"_s, features({})}})}}}}});
    // Passes although "memories" is still true: the check must not demand that features outside
    // the tools are off.
    EXPECT_EQ(run(), QString());
}

// The error comes at the last of the three questions, so the account and config answers have
// already been accepted. The service's own text must come out, not one of the isolation texts.
TEST_F(CodexServiceSelfCheckTest, ModelListErrorPropagates) {
    fake.setScript({{u"methods"_s, QJsonObject{{u"model/list"_s, QJsonArray{errorReply()}}}}});
    EXPECT_EQ(run(), u"Codex 请求未完成，请检查登录状态或稍后重试"_s);
}

TEST_F(CodexServiceSelfCheckTest, MissingRuntimeIsAFailure) {
    EnvironmentGuard environment;
    environment.set("PATH", QFile::encodeName(fake.root()));
    environment.set("HOME", QFile::encodeName(fake.root()));
    environment.unset("npm_config_prefix");
    environment.unset("NPM_CONFIG_PREFIX");
    // Runs before the skip below, so on a machine with an installed runtime TearDown still looks
    // for a leftover child and only the comparison of texts is dropped.
    const QString failure = run();
    if (QFileInfo(u"/usr/local/bin/codex"_s).isExecutable()) GTEST_SKIP() << "a system runtime is installed";
    EXPECT_EQ(failure, u"未找到 Codex 运行环境"_s);
}

// Needs no fake runtime, as the service is never started. The parsing check works on the service
// it is given, so it has to put back or clear what it touched: status, thread, turn and completed
// turns.
TEST(CodexServiceSelfCheckOffline, NotificationParsingPassesAndLeavesNoTurnBehind) {
    CodexService s(QDir::tempPath() + u"/unused-codex-home"_s);
    // Taken beforehand and compared afterwards, so the test does not depend on the wording of the
    // initial status.
    const QString status = s.account().status();
    EXPECT_NO_THROW(CodexServiceSelfCheck::verifyNotificationParsing(s));
    EXPECT_EQ(s.account().status(), status);
    EXPECT_FALSE(CodexServiceProbe::activeThreadID(s));
    EXPECT_FALSE(CodexServiceProbe::activeTurnID(s));
    EXPECT_TRUE(CodexServiceProbe::completedTurns(s).isEmpty());
    EXPECT_FALSE(s.turn().isAnalyzing());
    EXPECT_FALSE(s.transport().isStarted());
}
