// The ChatGPT account through the fake runtime: account reads, paged models,
// sign-in, cancel and sign-out, and the epoch that drops stale results.

#include "support/CodexTestSupport.h"
#include "support/EnvironmentGuard.h"

using namespace Qt::Literals::StringLiterals;
using namespace codextest;
using namespace std::chrono_literals;

namespace {

// The answer to "account/read" that counts as signed in; the type inside the account object
// decides this.
const QJsonObject kChatGPT{{u"account"_s, QJsonObject{{u"type"_s, u"chatgpt"_s}, {u"email"_s, u"a@example.com"_s}}}};
const QJsonObject kNoAccount{{u"account"_s, QJsonValue::Null}};

// The same value goes in as both id and model, so an expected entry needs only one id.
QJsonObject modelRow(const QString& id, const QString& title) {
    return QJsonObject{{u"id"_s, id}, {u"model"_s, id}, {u"displayName"_s, title}, {u"hidden"_s, false}};
}

// A string cursor makes the client ask for another page, and null ends the list.
QJsonObject page(const QJsonArray& rows, const QJsonValue& next) {
    return QJsonObject{{u"data"_s, rows}, {u"nextCursor"_s, next}};
}

// Maps each method name to a list of answers, which successive calls take in order.
QJsonObject methods(const QJsonObject& m) { return QJsonObject{{u"methods"_s, m}}; }

// Passing QJsonValue::Undefined leaves a field out altogether, which is how the refusal test
// builds incomplete answers. The messages in `after` follow the answer itself.
QJsonObject loginStart(const QJsonValue& loginId, const QJsonValue& url, const QJsonArray& after = {}) {
    QJsonObject result;
    if (!loginId.isUndefined()) result.insert(u"loginId"_s, loginId);
    if (!url.isUndefined()) result.insert(u"authUrl"_s, url);
    return QJsonObject{{u"result"_s, result}, {u"after"_s, after}};
}

// The error field is filled in even for a successful login, so the client has to judge by success
// alone.
QJsonObject loginCompleted(const QString& id, const QJsonValue& success) {
    QJsonObject params{{u"loginId"_s, id}, {u"error"_s, u"ignored"_s}};
    if (!success.isUndefined()) params.insert(u"success"_s, success);
    return notification(u"account/login/completed"_s, params);
}

// Adds nothing to the base fixture and only gives these tests their own suite name.
class CodexAccountTest : public FakeRuntimeTest {};

}  // namespace

TEST_F(CodexAccountTest, SignedInAccountListsEveryPageKeepingTheFirstOfEachId) {
    const QJsonArray first{modelRow(u"a"_s, u"A"_s), modelRow(u"b"_s, u"B"_s),
                           QJsonObject{{u"model"_s, u"m"_s}},  // no display name: left out
                           QJsonObject{{u"model"_s, 5}, {u"displayName"_s, u"n"_s}}};
    // The second page repeats id "a" under another title. The first title wins, so the merged list
    // is a "A", b "B", c "C". The two malformed rows of the first page, one without a display name
    // and one with a number as its model, are left out.
    const QJsonArray second{modelRow(u"a"_s, u"A again"_s), modelRow(u"c"_s, u"C"_s)};
    fake.setScript(methods({{u"account/read"_s, QJsonArray{reply(kChatGPT)}},
                            {u"model/list"_s, QJsonArray{reply(page(first, u"c2"_s)), reply(page(second, QJsonValue::Null))}}}));
    auto& s = makeService();
    // The spies must be attached before the refresh, or its signals would be missed.
    QSignalSpy loggedIn(&s.account(), &CodexAccount::isLoggedInChanged);
    QSignalSpy models(&s.account(), &CodexAccount::availableModelsChanged);
    asynctest::run(s.account().refreshAccount());

    EXPECT_TRUE(s.account().isLoggedIn());
    EXPECT_EQ(s.account().status(), u"已登录 ChatGPT"_s);
    EXPECT_FALSE(s.account().lastError());
    EXPECT_EQ(s.account().availableModels(), (QList<AvailableModel>{{u"a"_s, u"A"_s}, {u"b"_s, u"B"_s}, {u"c"_s, u"C"_s}}));
    EXPECT_EQ(loggedIn.count(), 1);
    // Two pages give one signal, so the list is published once it is complete and not page by
    // page.
    EXPECT_EQ(models.count(), 1);

    const auto reads = fake.requests(u"account/read"_s);
    ASSERT_EQ(reads.size(), 1);
    EXPECT_EQ(reads[0].value(u"params"_s).toObject(), (QJsonObject{{u"refreshToken"_s, false}}));
    const auto lists = fake.requests(u"model/list"_s);
    ASSERT_EQ(lists.size(), 2);
    EXPECT_EQ(lists[0].value(u"params"_s).toObject(), (QJsonObject{{u"includeHidden"_s, false}, {u"limit"_s, 100}}));
    // The second request repeats the first one's parameters and adds the cursor that page one
    // returned.
    EXPECT_EQ(lists[1].value(u"params"_s).toObject(),
              (QJsonObject{{u"includeHidden"_s, false}, {u"limit"_s, 100}, {u"cursor"_s, u"c2"_s}}));
}

TEST_F(CodexAccountTest, AccountsOtherThanChatGPTCountAsSignedOutWithoutAModelList) {
    // Four ways of not being a ChatGPT account: a null account, no account field, another account
    // type, and an account that is a string instead of an object.
    const QList<QJsonObject> answers = {kNoAccount, QJsonObject(),
                                        QJsonObject{{u"account"_s, QJsonObject{{u"type"_s, u"apiKey"_s}}}},
                                        QJsonObject{{u"account"_s, u"chatgpt"_s}}};
    for (const QJsonObject& answer : answers) {
        SCOPED_TRACE(QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString());
        fake.setScript(methods({{u"account/read"_s, QJsonArray{reply(answer)}}}));
        auto& s = makeService();
        asynctest::run(s.account().refreshAccount());
        EXPECT_FALSE(s.account().isLoggedIn());
        EXPECT_EQ(s.account().status(), u"尚未登录"_s);
        // Being signed out is an ordinary state, so no error is set; a failed read would set one.
        EXPECT_FALSE(s.account().lastError());
        EXPECT_TRUE(s.account().availableModels().isEmpty());
        EXPECT_TRUE(fake.requests(u"model/list"_s).isEmpty());
        // The service is dropped before the next script is set, so each answer meets a fresh one
        // with no state carried over.
        service.reset();
    }
}

TEST_F(CodexAccountTest, FailedModelListShowsTheAccountAsUnreadable) {
    fake.setScript(methods({{u"account/read"_s, QJsonArray{reply(kChatGPT)}}, {u"model/list"_s, QJsonArray{errorReply()}}}));
    auto& s = makeService();
    asynctest::run(s.account().refreshAccount());
    // The account read succeeded, yet the failed model list undoes it: a sign-in takes effect only
    // when both answers are usable.
    EXPECT_FALSE(s.account().isLoggedIn());
    EXPECT_EQ(s.account().status(), u"无法读取登录状态"_s);
    EXPECT_EQ(s.account().lastError(), u"Codex 请求未完成，请检查登录状态或稍后重试"_s);
    EXPECT_TRUE(s.account().availableModels().isEmpty());
}

TEST_F(CodexAccountTest, NoRuntimeInstalled) {
    // PATH and HOME are pointed at the fake's root and both spellings of the npm prefix are
    // removed, so that a runtime installed on the developer's machine is not found through them.
    // This has to happen before the service is made and searches.
    EnvironmentGuard environment;
    environment.set("PATH", QFile::encodeName(fake.root()));
    environment.set("HOME", QFile::encodeName(fake.root()));
    environment.unset("npm_config_prefix");
    environment.unset("NPM_CONFIG_PREFIX");
    auto& s = makeService();
    asynctest::run(s.account().refreshAccount());
    // The environment cannot hide this fixed path. On a machine that has a runtime there, the
    // expectations below would not hold, so the test is skipped.
    if (QFileInfo(u"/usr/local/bin/codex"_s).isExecutable()) GTEST_SKIP() << "a system runtime is installed";
    EXPECT_EQ(s.account().status(), u"未找到 Codex 运行环境"_s);
    EXPECT_EQ(s.account().lastError(), u"未找到本机 Codex 运行环境"_s);
    EXPECT_FALSE(s.account().isLoggedIn());
}

TEST_F(CodexAccountTest, FailedHandshakeAfterASignInIsReportedNotHidden) {
    // The first child signs in and then exits; the second fails its handshake.
    const QJsonObject firstLaunch =
        methods({{u"account/read"_s, QJsonArray{reply(kChatGPT)}},
                 {u"model/list"_s, QJsonArray{reply(page({modelRow(u"a"_s, u"A"_s)}, QJsonValue::Null))}},
                 {u"x/exit"_s, QJsonArray{QJsonObject{{u"exit"_s, 0}}}}});
    const QJsonObject secondLaunch = methods({{u"initialize"_s, QJsonArray{errorReply()}}});
    // Each entry of "launches" scripts one start of the child process, in order.
    fake.setScript({{u"launches"_s, QJsonArray{firstLaunch, secondLaunch}}});
    auto& s = makeService();
    asynctest::run(s.account().refreshAccount());
    ASSERT_TRUE(s.account().isLoggedIn());
    // The child exits instead of answering, so the request fails. The failure text is of no
    // interest; what counts is that the transport has stopped.
    failureOf([&] { asynctest::run(s.transport().request({u"x/exit", {}})); });
    // If the first child were still running, the next refresh would talk to it and never reach the
    // failing handshake.
    ASSERT_FALSE(s.transport().isStarted());

    asynctest::run(s.account().refreshAccount());
    EXPECT_FALSE(s.account().isLoggedIn());
    EXPECT_EQ(s.account().status(), u"无法读取登录状态"_s);
    EXPECT_EQ(s.account().lastError(), u"Codex 运行环境初始化失败，请稍后重试"_s);
    // The list held model "a" after the first refresh, so this shows that the failure clears old
    // state and does not leave it on display.
    EXPECT_TRUE(s.account().availableModels().isEmpty());
}

TEST_F(CodexAccountTest, SignOutDuringARefreshDropsTheRefreshResult) {
    // The refresh's read is answered late and would sign in; the sign-out's read says no account.
    fake.setScript(methods(
        {{u"account/read"_s, QJsonArray{QJsonObject{{u"result"_s, kChatGPT}, {u"responseDelayMs"_s, 300}}, reply(kNoAccount)}}}));
    auto& s = makeService();
    // Starting the runtime beforehand keeps the launch and handshake out of the race between the
    // refresh and the sign-out.
    asynctest::run(s.transport().startIfNeeded());
    asynctest::Running<void> refresh(s.account().refreshAccount());
    // Answers are handed out in call order. Waiting until the refresh's read is logged guarantees
    // that it takes the slow signed-in answer and that the sign-out takes the second one.
    ASSERT_TRUE(waitUntil([&] { return fake.requests(u"account/read"_s).size() == 1; }));
    asynctest::run(s.account().logout());
    EXPECT_EQ(s.account().status(), u"已退出登录"_s);
    // The late answer arrives here. The sign-out has moved the account epoch on, so the result is
    // discarded without an error and the status stays as it was.
    refresh.get();
    EXPECT_FALSE(s.account().isLoggedIn());
    EXPECT_EQ(s.account().status(), u"已退出登录"_s);
    // A stale read stops at once; it does not go on to ask for models.
    EXPECT_TRUE(fake.requests(u"model/list"_s).isEmpty());
    EXPECT_EQ(fake.requests(u"account/logout"_s).size(), 1);
}

TEST_F(CodexAccountTest, SignInThatCompletesRefreshesTheAccountAndOpensThePageOnRequest) {
    // Another login's completion comes at once and is ignored; ours only when
    // the test asks for it, so no timing decides which the test sees.
    const QJsonArray after{send(loginCompleted(u"other"_s, true))};
    // The completion is written before the answer to "x/complete", so it has been sent by the time
    // that request returns.
    const QJsonObject completeOurs{{u"before"_s, QJsonArray{send(loginCompleted(u"L1"_s, true))}}, {u"result"_s, QJsonObject()}};
    fake.setScript(
        methods({{u"account/login/start"_s, QJsonArray{loginStart(u"L1"_s, u"https://auth.example.com/start?x=1"_s, after)}},
                 {u"account/read"_s, QJsonArray{reply(kChatGPT)}},
                 {u"model/list"_s, QJsonArray{reply(page({modelRow(u"a"_s, u"A"_s)}, QJsonValue::Null))}},
                 {u"x/sync"_s, QJsonArray{reply({})}},
                 {u"x/complete"_s, QJsonArray{completeOurs}}}));
    auto& s = makeService();
    asynctest::run(s.account().startLogin());
    // startLogin returns once the address is known; the login itself is still waiting for its
    // completion.
    EXPECT_TRUE(s.account().isLoggingIn());
    EXPECT_EQ(s.account().status(), u"等待完成 ChatGPT 登录"_s);
    EXPECT_EQ(s.account().loginURL(), QUrl(u"https://auth.example.com/start?x=1"_s));
    EXPECT_EQ(fake.requests(u"account/login/start"_s)[0].value(u"params"_s).toObject(),
              (QJsonObject{{u"type"_s, u"chatgpt"_s}, {u"appBrand"_s, u"chatgpt"_s}}));
    // Starting a login opens nothing by itself. The page opens only through openLoginPage.
    EXPECT_TRUE(openedPages.isEmpty());
    EXPECT_TRUE(s.account().openLoginPage());
    EXPECT_EQ(openedPages, QList<QUrl>{QUrl(u"https://auth.example.com/start?x=1"_s)});

    // A second start while one waits sends nothing.
    asynctest::run(s.account().startLogin());
    EXPECT_EQ(fake.requests(u"account/login/start"_s).size(), 1);

    // The runtime writes in order: once this answer is in, so is the other completion.
    asynctest::run(s.transport().request({u"x/sync", {}}));
    // The notification may still be queued in the event loop after the answer has been received,
    // so pending events run before the check.
    drainEvents();
    EXPECT_TRUE(s.account().isLoggingIn()) << "a completion for another login id must be ignored";
    asynctest::run(s.transport().request({u"x/complete", {}}));
    // Our completion sets off an account refresh with further requests, so the signed-in state and
    // the models come later than the answer to "x/complete".
    ASSERT_TRUE(waitUntil([&] { return s.account().isLoggedIn() && !s.account().availableModels().isEmpty(); }));
    EXPECT_FALSE(s.account().isLoggingIn());
    EXPECT_TRUE(s.account().loginURL().isEmpty());
    EXPECT_EQ(s.account().status(), u"已登录 ChatGPT"_s);
    EXPECT_EQ(s.account().availableModels().size(), 1);
    // The finished login cleared its address, so there is no page left to open.
    EXPECT_FALSE(s.account().openLoginPage());
}

TEST_F(CodexAccountTest, SignInThatFailsOrArrivesUnderAnOldEpoch) {
    // The first login fails through a completion sent after a delay of 30 ms. The second gets no
    // completion from the runtime, so the test can supply one by hand.
    fake.setScript(methods({{u"account/login/start"_s, QJsonArray{loginStart(u"L1"_s, u"https://auth.example.com/"_s,
                                                                             {send(loginCompleted(u"L1"_s, false), 30)}),
                                                                  loginStart(u"L2"_s, u"https://auth.example.com/"_s)}}}));
    auto& s = makeService();
    asynctest::run(s.account().startLogin());
    ASSERT_TRUE(waitUntil([&] { return !s.account().isLoggingIn(); }));
    EXPECT_EQ(s.account().status(), u"登录未完成"_s);
    EXPECT_EQ(s.account().lastError(), u"登录未完成，请重试"_s);
    EXPECT_TRUE(s.account().loginURL().isEmpty());

    // A completion after a shutdown belongs to an older generation.
    asynctest::run(s.account().startLogin());
    ASSERT_TRUE(s.account().isLoggingIn());
    s.transport().shutdown();
    // With the child gone, the notification is passed straight to the transport. It names the
    // right login id and reports success, so only its older generation can cause it to be ignored.
    s.transport().handle(loginCompleted(u"L2"_s, true));
    drainEvents();
    // Neither the shutdown nor the stale completion ends the waiting login.
    EXPECT_TRUE(s.account().isLoggingIn());
    EXPECT_EQ(s.account().status(), u"等待完成 ChatGPT 登录"_s);
    // Only a successful, current completion refreshes the account, and this test has none.
    EXPECT_EQ(fake.requests(u"account/read"_s).size(), 0);
}

TEST_F(CodexAccountTest, UnusableLoginAnswersAreRefused) {
    // The id is missing, the address is missing, the id is a number, the address has no scheme,
    // and the last two use schemes other than a web address. All six end in the same refusal.
    const QList<QJsonObject> answers = {
        loginStart(QJsonValue::Undefined, u"https://auth.example.com/"_s),
        loginStart(u"L1"_s, QJsonValue::Undefined),
        loginStart(7, u"https://auth.example.com/"_s),
        loginStart(u"L1"_s, u"not a url"_s),
        loginStart(u"L1"_s, u"file:///etc/passwd"_s),
        loginStart(u"L1"_s, u"javascript:alert(1)"_s),
    };
    for (const QJsonObject& answer : answers) {
        SCOPED_TRACE(QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString());
        fake.setScript(methods({{u"account/login/start"_s, QJsonArray{answer}}}));
        auto& s = makeService();
        asynctest::run(s.account().startLogin());
        EXPECT_FALSE(s.account().isLoggingIn());
        EXPECT_EQ(s.account().status(), u"无法开始登录"_s);
        EXPECT_EQ(s.account().lastError(), u"Codex 未返回可用的登录地址"_s);
        EXPECT_FALSE(s.account().openLoginPage());
        // A refused address must never reach the page opener, even when the caller asks for it.
        EXPECT_TRUE(openedPages.isEmpty());
        service.reset();
    }
}

TEST_F(CodexAccountTest, CancelLoginAsksTheRuntimeOnlyWhenALoginWaits) {
    fake.setScript(methods({{u"account/login/start"_s, QJsonArray{loginStart(u"L1"_s, u"https://auth.example.com/"_s)}},
                            {u"account/login/cancel"_s, QJsonArray{errorReply()}}}));
    auto& s = makeService();
    asynctest::run(s.account().cancelLogin());
    EXPECT_EQ(fake.launches().size(), 0) << "cancelling nothing must not start the runtime";

    asynctest::run(s.account().startLogin());
    asynctest::run(s.account().cancelLogin());  // the runtime's failure is ignored
    // The runtime answers the cancel with an error, but the login is still dropped locally, as the
    // checks below show.
    const auto cancels = fake.requests(u"account/login/cancel"_s);
    ASSERT_EQ(cancels.size(), 1);
    EXPECT_EQ(cancels[0].value(u"params"_s).toObject(), (QJsonObject{{u"loginId"_s, u"L1"_s}}));
    EXPECT_FALSE(s.account().isLoggingIn());
    EXPECT_TRUE(s.account().loginURL().isEmpty());
    EXPECT_EQ(s.account().status(), u"尚未登录"_s);

    asynctest::run(s.account().cancelLogin());
    // The first cancel cleared the login id, so a second one has nothing to name and sends no
    // request.
    EXPECT_EQ(fake.requests(u"account/login/cancel"_s).size(), 1);
}

TEST_F(CodexAccountTest, SignOutConfirmedOrNot) {
    struct Case {
        QJsonObject logoutReply;
        QJsonObject finalRead;
        QString status;
        std::optional<QString> lastError;
    };
    // A sign-out is confirmed when the runtime accepts it and the read afterwards shows no
    // account, whether as null or as a missing field. If the account is still there, or the logout
    // request itself fails, the status says unconfirmed.
    const QList<Case> cases = {
        {reply({}), kNoAccount, u"已退出登录"_s, std::nullopt},
        {reply({}), QJsonObject(), u"已退出登录"_s, std::nullopt},
        {reply({}), kChatGPT, u"退出登录未确认"_s, u"Codex 尚未确认退出登录"_s},
        {errorReply(), kNoAccount, u"退出登录未确认"_s, u"Codex 请求未完成，请检查登录状态或稍后重试"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.toStdString() + " " + QJsonDocument(c.finalRead).toJson(QJsonDocument::Compact).toStdString());
        // The first read signs in for the refresh; the second is the one that checks the sign-out.
        fake.setScript(methods({{u"account/read"_s, QJsonArray{reply(kChatGPT), reply(c.finalRead)}},
                                {u"model/list"_s, QJsonArray{reply(page({modelRow(u"a"_s, u"A"_s)}, QJsonValue::Null))}},
                                {u"account/logout"_s, QJsonArray{c.logoutReply}}}));
        auto& s = makeService();
        asynctest::run(s.account().refreshAccount());
        ASSERT_TRUE(s.account().isLoggedIn());
        const qint64 epoch = s.account().accountEpoch();
        asynctest::run(s.account().logout());
        EXPECT_EQ(s.account().status(), c.status);
        EXPECT_EQ(s.account().lastError(), c.lastError);
        // Holds in the unconfirmed cases too: the account is treated as signed out locally
        // whatever the runtime says.
        EXPECT_FALSE(s.account().isLoggedIn());
        EXPECT_TRUE(s.account().availableModels().isEmpty());
        // One sign-out moves the epoch by exactly one, which makes results of earlier requests
        // stale.
        EXPECT_EQ(s.account().accountEpoch(), epoch + 1);
        service.reset();
    }
}
