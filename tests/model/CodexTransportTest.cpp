// The Codex runtime child and its JSON-RPC transport, against the fake runtime.

#include "support/CodexTestSupport.h"
#include "support/EnvironmentGuard.h"
#include "support/FileMode.h"
#include "support/RunTandril.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;
using namespace codextest;
using namespace std::chrono_literals;

namespace {

// Wraps the per-method reply lists in the script's "methods" key. Tests that need another key,
// such as "onInitialized", build the script object themselves.
QJsonObject withMethods(const QJsonObject& methods) { return QJsonObject{{u"methods"_s, methods}}; }

// One message as it travels: compact JSON, which has no line breaks inside, then the LF that ends
// it. Indented JSON would be cut into several broken lines by the framing.
QByteArray line(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n'; }

// Adds nothing to the fixture; it just gives these tests a suite name of their own.
class CodexTransportTest : public FakeRuntimeTest {};

}  // namespace

TEST_F(CodexTransportTest, ChildGetsExactArgumentsAndOnlyTheFiveVariablesPlusItsHomes) {
    EnvironmentGuard environment;
    // The locale variables and TMPDIR are given values so the exact key list further down does not
    // depend on the machine: a variable unset in the parent is absent in the child too.
    environment.set("LANG", "zh_CN.UTF-8");
    environment.set("LC_ALL", "zh_CN.UTF-8");
    environment.set("TMPDIR", QFile::encodeName(fake.root()));
    environment.set("TANDRIL_SECRET_FOR_TEST", "must-not-pass");
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());

    const auto launches = fake.launches();
    ASSERT_EQ(launches.size(), 1);
    QStringList argv;
    for (const QJsonValue& v : launches[0].value(u"argv"_s).toArray()) argv.append(v.toString());
    // 34 is the program path, 16 "-c" pairs (32 strings) and "app-server". The assert also guards
    // the index into argv on the next line.
    ASSERT_EQ(argv.size(), 34);
    // Both sides are made canonical, so a symbolic link in either path makes no difference.
    EXPECT_EQ(QFileInfo(argv[0]).canonicalFilePath(), QFileInfo(FakeCodex::binFolder() + u"/codex"_s).canonicalFilePath());
    const QStringList expected = {u"-c"_s,        u"features.shell_tool=false"_s,
                                  u"-c"_s,        u"features.unified_exec=false"_s,
                                  u"-c"_s,        u"features.code_mode_host=false"_s,
                                  u"-c"_s,        u"features.apps=false"_s,
                                  u"-c"_s,        u"features.plugins=false"_s,
                                  u"-c"_s,        u"features.hooks=false"_s,
                                  u"-c"_s,        u"features.browser_use=false"_s,
                                  u"-c"_s,        u"features.computer_use=false"_s,
                                  u"-c"_s,        u"features.view_image=false"_s,
                                  u"-c"_s,        u"features.image_generation=false"_s,
                                  u"-c"_s,        u"features.multi_agent=false"_s,
                                  u"-c"_s,        u"features.skill_search=false"_s,
                                  u"-c"_s,        u"features.workspace_dependencies=false"_s,
                                  u"-c"_s,        u"features.memories=false"_s,
                                  u"-c"_s,        u"features.skip_host_skill_discovery=true"_s,
                                  u"-c"_s,        u"web_search=\"disabled\""_s,
                                  u"app-server"_s};
    // Compared as one ordered list, so a flag that is added, dropped or moved fails the test.
    EXPECT_EQ(argv.mid(1), expected);

    const QJsonObject env = launches[0].value(u"env"_s).toObject();
    QStringList keys = env.keys();
    keys.sort();
    // The whole set is compared, so an extra variable fails just as a missing one does.
    // TANDRIL_SECRET_FOR_TEST would show up here if the parent's environment were inherited.
    EXPECT_EQ(keys, (QStringList{u"CODEX_HOME"_s, u"HOME"_s, u"LANG"_s, u"LC_ALL"_s, u"PATH"_s, u"TMPDIR"_s}));
    EXPECT_EQ(env.value(u"HOME"_s).toString(), fake.home());
    EXPECT_EQ(env.value(u"CODEX_HOME"_s).toString(), fake.home());
    EXPECT_EQ(env.value(u"LANG"_s).toString(), u"zh_CN.UTF-8"_s);
    EXPECT_EQ(env.value(u"PATH"_s).toString(), qEnvironmentVariable("PATH"));

    // The handshake: initialize with the client's name, then initialized.
    // "initialized" needs no answer, so it may still be on its way.
    ASSERT_TRUE(waitUntil([&] { return fake.received().size() >= 2; }));
    const auto in = fake.received();
    EXPECT_EQ(in[0].value(u"method"_s).toString(), u"initialize"_s);
    EXPECT_EQ(in[0].value(u"jsonrpc"_s).toString(), u"2.0"_s);
    // The handshake takes the first id of a new service, so later requests count on from 2.
    EXPECT_EQ(in[0].value(u"id"_s).toInteger(), 1);
    EXPECT_EQ(in[0].value(u"params"_s).toObject(),
              (QJsonObject{{u"clientInfo"_s, QJsonObject{{u"name"_s, u"Tandril"_s}, {u"version"_s, u"1.0"_s}}},
                           {u"capabilities"_s, QJsonObject{{u"experimentalApi"_s, true}}}}));
    // Equality on the whole object also proves that there is no "id": this is a notification, and
    // no answer is waited for.
    EXPECT_EQ(in[1], (QJsonObject{{u"jsonrpc"_s, u"2.0"_s}, {u"method"_s, u"initialized"_s}}));
}

// Calls the environment builder directly, without a child. The two homes differ here so that a
// mix-up between them would show; in the launch test above they are the same folder.
TEST(CodexEnvironment, SeparateHomesAndUnsetVariablesStayUnset) {
    EnvironmentGuard environment;
    environment.unset("LC_ALL");
    environment.set("TANDRIL_SECRET_FOR_TEST", "x");
    const auto env = CodexTransport::isolatedEnvironment(u"/r/CodexRuntime"_s, u"/r/CodexProcessHome"_s);
    EXPECT_EQ(env.value(u"CODEX_HOME"_s), u"/r/CodexRuntime"_s);
    EXPECT_EQ(env.value(u"HOME"_s), u"/r/CodexProcessHome"_s);
    // Unset in the parent must mean absent in the child, not present with an empty value.
    EXPECT_FALSE(env.contains(u"LC_ALL"_s));
    EXPECT_FALSE(env.contains(u"TANDRIL_SECRET_FOR_TEST"_s));
    // A check for strays rather than an exact list, because TMPDIR or LANG may be unset where the
    // test runs. LC_ALL is not among the allowed names since it was unset above.
    for (const QString& key : env.keys())
        EXPECT_TRUE((QStringList{u"HOME"_s, u"TMPDIR"_s, u"PATH"_s, u"LANG"_s, u"CODEX_HOME"_s}.contains(key)))
            << key.toStdString();
}

TEST_F(CodexTransportTest, HomesAreMadePrivateLevelByLevelAndExistingOnesTightened) {
    // The fake's script folder exists already with 0755; a nested process home is new.
    fake.setScript({});
    // Pins the starting mode; without it, the 0700 seen after the start would not prove that an
    // existing folder was tightened.
    ASSERT_EQ(modeOf(fake.home()), 0755);
    // Three levels that do not exist yet, so the start has to make each of them.
    const QString nested = fake.root() + u"/a/b/home"_s;
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    EXPECT_EQ(modeOf(fake.home()), 0700);

    CodexService other(nested);
    // Without a script the fake still answers the handshake.
    asynctest::run(other.transport().startIfNeeded());
    // The parents are checked as well as the last folder: making the path in one go and then
    // setting the mode of its end would leave "a" and "a/b" open to others.
    EXPECT_EQ(modeOf(fake.root() + u"/a"_s), 0700);
    EXPECT_EQ(modeOf(fake.root() + u"/a/b"_s), 0700);
    EXPECT_EQ(modeOf(nested), 0700);
    other.transport().shutdown();
}

// The second start is called while the first is still under way. It has to join that start, which
// shows as one launch and one "initialize" for two finished waits.
TEST_F(CodexTransportTest, ConcurrentStartsShareOneChild) {
    auto& s = makeService();
    asynctest::Running<void> a(s.transport().startIfNeeded());
    asynctest::Running<void> b(s.transport().startIfNeeded());
    a.get();
    b.get();
    EXPECT_TRUE(s.transport().isStarted());
    EXPECT_EQ(fake.launches().size(), 1);
    EXPECT_EQ(fake.requests(u"initialize"_s).size(), 1);
}

TEST_F(CodexTransportTest, ConcurrentStartsWithoutARuntimeFailTogether) {
    EnvironmentGuard environment;
    // Turns the executable search away from the fake runtime: PATH, the home that holds
    // .local/bin, and the npm prefix in both spellings.
    environment.set("PATH", QFile::encodeName(fake.root()));
    environment.set("HOME", QFile::encodeName(fake.root()));
    environment.unset("npm_config_prefix");
    environment.unset("NPM_CONFIG_PREFIX");
    auto& s = makeService();
    asynctest::Running<void> a(s.transport().startIfNeeded());
    asynctest::Running<void> b(s.transport().startIfNeeded());
    EXPECT_EQ(failureOf([&] { a.get(); }), u"未找到本机 Codex 运行环境"_s);
    // The second caller gets the same error as the first instead of waiting on a start that has
    // already ended.
    EXPECT_EQ(failureOf([&] { b.get(); }), u"未找到本机 Codex 运行环境"_s);
    EXPECT_FALSE(s.transport().isStarted());
}

// An error reply to "initialize" fails the start with its own text, not with the general one that
// an error reply gives to other requests. The transport then shuts itself down, which raises the
// account epoch.
TEST_F(CodexTransportTest, FailedHandshakeShutsDownWithTheInitialisationText) {
    fake.setScript(withMethods({{u"initialize"_s, QJsonArray{errorReply()}}}));
    auto& s = makeService();
    const qint64 epoch = s.account().accountEpoch();
    EXPECT_EQ(failureOf([&] { asynctest::run(s.transport().startIfNeeded()); }), u"Codex 运行环境初始化失败，请稍后重试"_s);
    EXPECT_FALSE(s.transport().isStarted());
    // Compared with "greater than" because the test needs the epoch to have moved, not by how
    // much.
    EXPECT_GT(s.account().accountEpoch(), epoch);
    // The start may fail before the child has gone, so its end is polled for.
    EXPECT_TRUE(waitUntil([] { return childProcessCount() == 0; }, 5s));
    EXPECT_EQ(failureOf([&] { asynctest::run(s.transport().request({u"x/y", {}})); }), u"Codex 运行环境未启动"_s);
}

TEST_F(CodexTransportTest, FramingAcrossChunksSkipsJunkAndHandsOutResults) {
    // The fake stays silent on this method, so the answers come from the test's own calls to
    // read(), cut exactly where it wants them.
    fake.setScript(withMethods({{u"x/wait"_s, QJsonArray{silentReply()}}}));
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    // Ids are handed out in order, so the four requests wait under first to first + 3. With the
    // handshake on id 1, that is 2 to 5.
    const qint64 first = CodexServiceProbe::nextRequestID(s);
    asynctest::Running<QJsonObject> r1(s.transport().request({u"x/wait", {}}));
    asynctest::Running<QJsonObject> r2(s.transport().request({u"x/wait", {}}));
    asynctest::Running<QJsonObject> r3(s.transport().request({u"x/wait", {}}));
    asynctest::Running<QJsonObject> r4(s.transport().request({u"x/wait", {}}));
    ASSERT_TRUE(waitUntil([&] { return fake.requests(u"x/wait"_s).size() == 4; }));

    const QByteArray one = line({{u"id"_s, first}, {u"result"_s, QJsonObject{{u"a"_s, 1}}}});
    // A line split across chunks, blank lines, a list, broken JSON and a CR before the LF.
    s.transport().read(one.left(7));
    // With id 2 the seven bytes fed so far are {"id":2 and hold no LF, so they are kept and
    // nothing is handed out.
    EXPECT_FALSE(r1.done());
    // Ends the first line, brings three kinds of junk, and stops inside the second answer just
    // after its id. The junk must neither end the reading nor use up a waiter.
    s.transport().read(one.mid(7) + "\n\n[]\n{broken\n" + "{\"id\":" + QByteArray::number(first + 1));
    s.transport().read(",\"result\":[1]}\r\n" + line({{u"id"_s, first + 2}, {u"error"_s, QJsonValue::Null}}) +
                       line({{u"id"_s, first + 3}, {u"result"_s, QJsonValue::Null}}));

    EXPECT_EQ(r1.get(), (QJsonObject{{u"a"_s, 1}}));
    // A result that is not an object, here the list [1], reaches the caller as an empty object.
    // The null result of the fourth request is treated the same way.
    EXPECT_EQ(r2.get(), QJsonObject());
    // Having an "error" member is what fails a request, even when its value is null.
    EXPECT_EQ(failureOf([&] { r3.get(); }), u"Codex 请求未完成，请检查登录状态或稍后重试"_s);
    EXPECT_EQ(r4.get(), QJsonObject());
}

// A 64 MiB line in small chunks, with the next line in the same chunk as its
// end: both are framed whole, in order. (Its speed is bench/codex_framing.)
TEST_F(CodexTransportTest, AVeryLongLineInSmallChunksIsFramedWhole) {
    fake.setScript(withMethods({{u"x/wait"_s, QJsonArray{silentReply()}}}));
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    const qint64 first = CodexServiceProbe::nextRequestID(s);
    asynctest::Running<QJsonObject> big(s.transport().request({u"x/wait", {}}));
    asynctest::Running<QJsonObject> next(s.transport().request({u"x/wait", {}}));
    // Both requests are with the fake before any answer is fed in.
    ASSERT_TRUE(waitUntil([&] { return fake.requests(u"x/wait"_s).size() == 2; }));

    const qsizetype blobSize = qsizetype(64) << 20;
    QByteArray bytes = "{\"id\":" + QByteArray::number(first) + ",\"result\":{\"blob\":\"";
    bytes.append(QByteArray(blobSize, 'a'));
    bytes.append("\"}}\n");
    bytes.append(line({{u"id"_s, first + 1}, {u"result"_s, QJsonObject{{u"after"_s, true}}}}));
    const qsizetype chunk = 4096;
    // The blob alone fills 16384 chunks of 4096 bytes. The few bytes in front of it push its tail,
    // its LF and the whole next line into one short last chunk, which is the case under test.
    for (qsizetype at = 0; at < bytes.size(); at += chunk) s.transport().read(bytes.mid(at, chunk));
    // Frees the test's own 64 MiB copy before the waits below.
    bytes.clear();

    // Comparing the size is enough to show a lost or doubled chunk, and avoids printing 64 MiB on
    // failure.
    EXPECT_EQ(big.get(30s).value(u"blob"_s).toString().size(), blobSize);
    EXPECT_EQ(next.get(), (QJsonObject{{u"after"_s, true}}));
}

TEST_F(CodexTransportTest, OnlyIntegerIdsAnswerRequests) {
    fake.setScript(withMethods({{u"x/wait"_s, QJsonArray{silentReply()}}}));
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    const qint64 id = CodexServiceProbe::nextRequestID(s);
    asynctest::Running<QJsonObject> r(s.transport().request({u"x/wait", {}}));
    // The right digits as a string. If this matched, the request would end with the "wrong" result
    // and the check below would fail.
    s.transport().read(line({{u"id"_s, QString::number(id)}, {u"result"_s, QJsonObject{{u"wrong"_s, 1}}}}));
    // For id 2 this is 2.5, which a reader that cuts off the fraction would take for 2.
    s.transport().read(line({{u"id"_s, double(id) + 0.5}, {u"result"_s, QJsonObject{{u"wrong"_s, 2}}}}));
    s.transport().read(line({{u"id"_s, true}, {u"result"_s, QJsonObject{{u"wrong"_s, 3}}}}));
    // Gives a wrongly matched answer the chance to finish the request, so that "not done" means
    // something.
    drainEvents();
    EXPECT_FALSE(r.done());
    // The three bad answers must also have left the waiter in place, or this good one would find
    // nobody.
    s.transport().read(line({{u"id"_s, id}, {u"result"_s, QJsonObject{{u"right"_s, true}}}}));
    EXPECT_EQ(r.get(), (QJsonObject{{u"right"_s, true}}));
}

TEST_F(CodexTransportTest, RecordedRuntimeNotificationsAreSkippedAndItsAnswersRead) {
    // The recorded runtime's answer to "account/read", with the two notifications
    // that came before it, and its answer to an unknown method.
    QFile recorded(QString::fromUtf8(TANDRIL_SOURCE_DIR) + u"/../../shared/peers/codex-app-server-offline.jsonl"_s);
    // Falls back to a fixed path when the recording is not found relative to the source folder.
    if (!recorded.exists()) recorded.setFileName(u"/work/shared/peers/codex-app-server-offline.jsonl"_s);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    QList<QJsonObject> fromRuntime;
    // An empty piece, such as the one after a final LF, parses to an empty object without "dir"
    // and is passed over.
    for (const QByteArray& l : recorded.readAll().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(l).object();
        if (entry.value(u"dir"_s).toString() == u"from-runtime"_s) fromRuntime.append(entry.value(u"msg"_s).toObject());
    }
    // Entries 1 to 3 are indexed below, so at least four are needed.
    ASSERT_GE(fromRuntime.size(), 4);
    // The recorded runtime leaves out "jsonrpc", so the transport must not insist on it when
    // reading.
    EXPECT_FALSE(fromRuntime[1].contains(u"jsonrpc"_s));
    QJsonArray before;
    // Entries 1 and 2 are the notifications; the fake sends them again ahead of the answer taken
    // from entry 3.
    for (int i : {1, 2}) before.append(send(fromRuntime[i]));
    const QJsonObject accountAnswer = fromRuntime[3].value(u"result"_s).toObject();
    fake.setScript(
        withMethods({{u"account/read"_s, QJsonArray{QJsonObject{{u"before"_s, before}, {u"result"_s, accountAnswer}}}}}));

    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    const QJsonObject params{{u"refreshToken"_s, false}};
    const QJsonObject result = asynctest::run(s.transport().request({u"account/read", params}));
    // isNull() is false for a missing key, so this also proves that the "account" member itself
    // came through.
    EXPECT_TRUE(result.value(u"account"_s).isNull());
    EXPECT_EQ(failureOf([&] {
                  asynctest::run(s.transport().request({u"no/such/method", {}}));
              }),
              u"Codex 请求未完成，请检查登录状态或稍后重试"_s);
}

TEST_F(CodexTransportTest, RuntimeRequestsAreRefusedAndNothingElseHappens) {
    const QJsonArray onInitialized{
        send(QJsonObject{{u"id"_s, 3}, {u"method"_s, u"item/commandExecution/requestApproval"_s}, {u"params"_s, QJsonObject()}}),
        // A string id is no request: it is sorted as a notification and ignored.
        send(QJsonObject{{u"id"_s, u"abc"_s}, {u"method"_s, u"item/tool/call"_s}, {u"params"_s, QJsonObject()}})};
    fake.setScript({{u"onInitialized"_s, onInitialized}});
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    // The log holds what the service wrote, so a message with "error" in it is the refusal.
    ASSERT_TRUE(waitUntil([&] {
        for (const QJsonObject& m : fake.received())
            if (m.contains(u"error"_s)) return true;
        return false;
    }));
    // Once a later request is answered, every message the service wrote before it is in the log.
    failureOf([&] { asynctest::run(s.transport().request({u"x/ping", {}})); });
    // The service's own requests and notifications carry "method"; what is left are its answers.
    // Exactly one means that the message with the string id got none.
    QList<QJsonObject> answers;
    for (const QJsonObject& m : fake.received())
        if (!m.contains(u"method"_s)) answers.append(m);
    ASSERT_EQ(answers.size(), 1);
    // The refusal repeats the runtime's own id and names the refused method in its text.
    EXPECT_EQ(
        answers[0],
        (QJsonObject{
            {u"jsonrpc"_s, u"2.0"_s},
            {u"id"_s, 3},
            {u"error"_s, QJsonObject{{u"code"_s, -32000},
                                     {u"message"_s, u"Tandril disables item/commandExecution/requestApproval for privacy"_s}}}}));
    EXPECT_TRUE(s.transport().isStarted());
}

TEST_F(CodexTransportTest, ShortenedTimerExpiresARequestAndItsLateAnswerIsIgnored) {
    fake.setScript(withMethods(
        {{u"x/slow"_s, QJsonArray{QJsonObject{{u"result"_s, QJsonObject{{u"late"_s, true}}}, {u"responseDelayMs"_s, 1500}}}},
         {u"x/next"_s, QJsonArray{QJsonObject{{u"result"_s, QJsonObject{{u"next"_s, true}}}, {u"responseDelayMs"_s, 1600}}}}}));
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    // Shortened after the start, so the handshake is not held to 150 ms. The scripted delay of
    // 1500 ms is ten times as long, so the request expires well before its answer.
    s.transport().setRequestTimeout(150ms);
    EXPECT_EQ(failureOf([&] { asynctest::run(s.transport().request({u"x/slow", {}})); }), u"Codex 响应超时，请稍后重试"_s);
    // The next answer is written after the late one, so by the time it is
    // read the late one has been read too, and found no waiter.
    s.transport().setRequestTimeout(10s);
    EXPECT_EQ(asynctest::run(s.transport().request({u"x/next", {}}), 15s), (QJsonObject{{u"next"_s, true}}));
}

// The handle of a request sent: its cancel ends the wait at once, and the
// answer that comes later finds no waiter and is dropped.
TEST_F(CodexTransportTest, ACancelledRequestHandleEndsItsWaitAndItsLateAnswerIsDropped) {
    fake.setScript(withMethods(
        {{u"x/slow"_s, QJsonArray{QJsonObject{{u"result"_s, QJsonObject{{u"late"_s, true}}}, {u"responseDelayMs"_s, 300}}}},
         {u"x/next"_s, QJsonArray{QJsonObject{{u"result"_s, QJsonObject{{u"next"_s, true}}}, {u"responseDelayMs"_s, 400}}}}}));
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    const CodexRequest slow = s.transport().send({u"x/slow", {}});
    // The handle holds the id that was just used, one below the next to be given out.
    EXPECT_EQ(slow.id() + 1, CodexServiceProbe::nextRequestID(s));
    // Cancelled before anything awaits the handle; the await that follows must still end with the
    // cancellation.
    slow.cancel();
    // The handle is a parameter taken by value, so it lives in the coroutine's frame. A capture
    // would live in the lambda instead and could be gone when the coroutine resumes.
    const auto answer = [](CodexRequest r) -> QCoro::Task<QJsonObject> { co_return co_await r; };
    EXPECT_EQ(failureOf([&] { asynctest::run(answer(slow)); }), describe(CancellationError()));
    EXPECT_EQ(asynctest::run(s.transport().request({u"x/next", {}}), 15s), (QJsonObject{{u"next"_s, true}}));
    // Cancelling ends the wait on this side only: the request had gone out, once, and is not taken
    // back or repeated.
    EXPECT_EQ(fake.requests(u"x/slow"_s).size(), 1);
}

// A coarse timer may fire up to half a second early on a 25-second wait.
TEST_F(CodexTransportTest, RequestTimersArePrecise) {
    fake.setScript(withMethods({{u"x/wait"_s, QJsonArray{silentReply()}}}));
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    asynctest::Running<QJsonObject> waiting(s.transport().request({u"x/wait", {}}));
    // The timers are found as children of the transport, so the test needs no access to the
    // pending requests.
    const QList<QTimer*> timers = s.transport().findChildren<QTimer*>();
    int active = 0;
    for (QTimer* t : timers) {
        if (!t->isActive()) continue;
        ++active;
        EXPECT_EQ(t->timerType(), Qt::PreciseTimer) << t->interval();
    }
    // One request is waiting, so one timer runs. The handshake's timer must have been stopped when
    // its answer came.
    EXPECT_EQ(active, 1);
    // Ends the waiting request now instead of letting its timer run out.
    s.transport().shutdown();
    EXPECT_EQ(failureOf([&] { waiting.get(); }), u"Codex 运行环境已关闭"_s);
}

TEST_F(CodexTransportTest, ChildExitFailsWaitersAndLaterWritesAtOnceThenARestartContinuesIds) {
    fake.setScript(
        withMethods({{u"x/wait"_s, QJsonArray{silentReply()}}, {u"x/exit"_s, QJsonArray{QJsonObject{{u"exit"_s, 0}}}}}));
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    asynctest::Running<QJsonObject> waiting(s.transport().request({u"x/wait", {}}));
    asynctest::Running<QJsonObject> exiting(s.transport().request({u"x/exit", {}}));
    // Both requests fail: the one that made the child exit and the one that was merely waiting.
    EXPECT_EQ(failureOf([&] { waiting.get(); }), u"Codex 运行环境已停止"_s);
    EXPECT_EQ(failureOf([&] { exiting.get(); }), u"Codex 运行环境已停止"_s);
    EXPECT_FALSE(s.transport().isStarted());

    // The ended child's input is still held; writing to it fails now, not after 25 seconds.
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(failureOf([&] { asynctest::run(s.transport().request({u"x/wait", {}}), 20s); }), u"Codex 运行环境已停止"_s);
    EXPECT_LT(clock.elapsed(), 12000);  // well short of the 25-second timer

    // Read after the failed request, so the test need not assume whether that one used up an id.
    const qint64 next = CodexServiceProbe::nextRequestID(s);
    asynctest::run(s.transport().startIfNeeded());
    EXPECT_EQ(fake.launches().size(), 2);
    const auto inits = fake.requests(u"initialize"_s);
    ASSERT_EQ(inits.size(), 2);
    EXPECT_EQ(inits[0].value(u"id"_s).toInteger(), 1);
    // The counter runs on across children, so an id from the first child is not given out again to
    // the second.
    EXPECT_EQ(inits[1].value(u"id"_s).toInteger(), next);
}

TEST_F(CodexTransportTest, UnfinishedLineOfAnEndedChildDoesNotSpoilTheNextOne) {
    // Each child leaves half a line behind before it exits.
    fake.setScript({{u"onInitialized"_s, QJsonArray{QJsonObject{{u"raw"_s, u"{\"id\": 99, \"bro"_s}}}},
                    {u"methods"_s, QJsonObject{{u"x/exit"_s, QJsonArray{QJsonObject{{u"exit"_s, 0}}}}}}});
    auto& s = makeService();
    // If the leftover did spoil the handshake, the second start would fail after two seconds
    // instead of the full wait.
    s.transport().setRequestTimeout(2s);
    asynctest::run(s.transport().startIfNeeded());
    // The half line has to be in the buffer before the child exits, or there would be nothing to
    // clear. Kept, it would stand in front of the new child's first answer and turn that line into
    // broken JSON.
    ASSERT_TRUE(waitUntil([&] { return !CodexServiceProbe::bufferedOutput(s).isEmpty(); }));
    // The outcome is ignored; the request is there to make the child exit.
    failureOf([&] { asynctest::run(s.transport().request({u"x/exit", {}})); });
    ASSERT_FALSE(s.transport().isStarted());
    asynctest::run(s.transport().startIfNeeded());  // the new child's first answer must parse
    EXPECT_TRUE(s.transport().isStarted());
}

TEST_F(CodexTransportTest, ShutdownFailsWaitersStopsTheChildAndRaisesTheEpoch) {
    fake.setScript(withMethods({{u"x/wait"_s, QJsonArray{silentReply()}}}));
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    asynctest::Running<QJsonObject> waiting(s.transport().request({u"x/wait", {}}));
    ASSERT_TRUE(waitUntil([&] { return fake.requests(u"x/wait"_s).size() == 1; }));
    const qint64 epoch = s.account().accountEpoch();
    s.transport().shutdown();
    EXPECT_EQ(failureOf([&] { waiting.get(); }), u"Codex 运行环境已关闭"_s);
    // Exactly one step: the stopping child's exit has not raised the epoch a second time at this
    // point.
    EXPECT_EQ(s.account().accountEpoch(), epoch + 1);
    EXPECT_FALSE(s.transport().isStarted());
    EXPECT_TRUE(waitUntil([] { return childProcessCount() == 0; }, 5s));
    // Called without a task runner, since a notification has no answer to wait for and its failure
    // is thrown straight from the call.
    EXPECT_EQ(failureOf([&] { s.transport().sendNotification(u"x"); }), u"Codex 运行环境未启动"_s);

    // With nothing running it only raises the epoch.
    s.transport().shutdown();
    EXPECT_EQ(s.account().accountEpoch(), epoch + 2);
    EXPECT_FALSE(s.transport().isStarted());
}

// The launch is awaited, not blocked on: a shutdown may come before the child
// is seen to run. The start then fails, and the child goes like a running one.
TEST_F(CodexTransportTest, ShutdownWhileTheChildLaunchesEndsTheStartAndTheChild) {
    auto& s = makeService();
    asynctest::Running<void> starting(s.transport().startIfNeeded());
    // An assert, because the rest of the test means nothing if the launch is already over.
    ASSERT_EQ(s.transport().state(), CodexTransport::State::Starting);
    s.transport().shutdown();
    EXPECT_EQ(failureOf([&] { starting.get(); }), u"Codex 运行环境已关闭"_s);
    EXPECT_FALSE(s.transport().isStarted());
    asynctest::run(s.transport().waitUntilStopped(), 20s);
    EXPECT_EQ(s.transport().state(), CodexTransport::State::Stopped);
    EXPECT_TRUE(waitUntil([] { return childProcessCount() == 0; }, 5s));
    // The abandoned child was not sent the handshake, which is why the fresh start below counts
    // exactly one.
    EXPECT_TRUE(fake.requests(u"initialize"_s).isEmpty());

    // The next start is a fresh one.
    asynctest::run(s.transport().startIfNeeded());
    EXPECT_EQ(s.transport().state(), CodexTransport::State::Running);
    EXPECT_EQ(fake.requests(u"initialize"_s).size(), 1);
}

// A launcher that runs the program as its child, with a helper in its group
// that keeps writing in the home for a moment after the stop: the whole group
// is stopped and waited for, and the launcher is reaped.
TEST_F(CodexTransportTest, ShutdownStopsTheWholeProcessGroupAndReapsTheLauncher) {
    fake.setScript({});
    QTemporaryDir launcher;
    writeGroupLauncher(launcher.path());
    EnvironmentGuard environment;
    // Put in front of the old PATH, so the launcher is found first while everything behind it can
    // still be found.
    environment.set("PATH", QFile::encodeName(launcher.path()) + ':' + qgetenv("PATH"));
    auto& s = makeService();
    asynctest::run(s.transport().startIfNeeded());
    // Three processes are the launcher, the program and the helper. Stopping sooner could miss the
    // helper and prove nothing about the group.
    ASSERT_TRUE(waitUntil([&] { return processesWithCodexHomeIn(fake.home()).size() >= 3; }));

    s.transport().shutdown();
    asynctest::run(s.transport().waitUntilStopped(), 20s);
    // Looks for processes by their home, so it also sees those that are not direct children of the
    // test; the count after it covers the direct ones.
    EXPECT_EQ(processesWithCodexHomeIn(fake.home()), QStringList());
    EXPECT_EQ(childProcessCount(), 0) << "a stopped runtime was left unreaped";

    // Waiting with nothing stopping returns at once.
    asynctest::run(s.transport().waitUntilStopped(), 5s);
}

TEST(CodexExecutableSearch, PathThenLocalBinThenNpmPrefix) {
    QTemporaryDir root;
    const QString r = root.path();
    const auto makeExecutable = [](const QString& path, mode_t mode) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
        f.close();
        ::chmod(QFile::encodeName(path).constData(), mode);
    };
    makeExecutable(r + u"/plain/codex"_s, 0644);  // not executable: passed over
    makeExecutable(r + u"/onpath/codex"_s, 0755);
    makeExecutable(r + u"/home/.local/bin/codex"_s, 0755);
    makeExecutable(r + u"/npm/bin/codex"_s, 0755);
    QDir().mkpath(r + u"/empty"_s);

    EnvironmentGuard environment;
    // Sets up one search and gives the path found, or an empty string for none. An empty npm
    // argument unsets the prefix, and the upper-case spelling is cleared so that the machine's own
    // setting cannot answer.
    const auto search = [&](const QString& path, const QString& home, const QString& npm) {
        environment.set("PATH", QFile::encodeName(path));
        environment.set("HOME", QFile::encodeName(home));
        if (npm.isEmpty()) {
            environment.unset("npm_config_prefix");
        } else {
            environment.set("npm_config_prefix", QFile::encodeName(npm));
        }
        environment.unset("NPM_CONFIG_PREFIX");
        return CodexTransport::executablePath().value_or(QString());
    };
    // The file in "plain" has the right name but mode 0644, so the search goes on to the next PATH
    // entry, which also wins over the two later places.
    EXPECT_EQ(search(r + u"/plain:"_s + r + u"/onpath"_s, r + u"/home"_s, r + u"/npm"_s), r + u"/onpath/codex"_s);
    // With no usable program on PATH, .local/bin under the home comes before the npm prefix.
    EXPECT_EQ(search(r + u"/plain"_s, r + u"/home"_s, r + u"/npm"_s), r + u"/home/.local/bin/codex"_s);
    // A codex installed on the machine itself could answer the searches below, which expect the
    // npm one or none, so they are skipped there.
    const bool systemCodex = QFileInfo(u"/usr/local/bin/codex"_s).isExecutable();
    if (!systemCodex) {
        EXPECT_EQ(search(r + u"/plain"_s, r + u"/empty"_s, r + u"/npm"_s), r + u"/npm/bin/codex"_s);
        EXPECT_EQ(search(r + u"/plain"_s, r + u"/empty"_s, {}), QString());
        // Relies on the environment left by the search just above, in which nothing is found.
        EXPECT_FALSE(CodexTransport::runtimeAvailable());
    }
}

TEST(CodexHomes, DefaultHomesSitUnderTheStorageFolderAndNothingIsMadeAtCreation) {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/Tandril"_s;
    // The default folder may already exist on a machine where the program has been used, so the
    // test compares with this instead of expecting it to be absent.
    const bool existedBefore = QFileInfo::exists(base + u"/CodexRuntime"_s);
    CodexService s;
    EXPECT_EQ(s.transport().runtimeHome(), base + u"/CodexRuntime"_s);
    EXPECT_EQ(s.transport().processHome(), base + u"/CodexProcessHome"_s);
    EXPECT_EQ(QFileInfo::exists(s.transport().runtimeHome()), existedBefore);

    // A demonstration or self-check run: fresh homes under the temporary folder, none made yet.
    CodexService throwAway(CodexServiceSetup{std::nullopt, true});
    EXPECT_TRUE(throwAway.transport().processHome().startsWith(QDir::tempPath() + u"/tandril-codex-demo-"_s))
        << throwAway.transport().processHome().toStdString();
    // Here the runtime home lies inside the process home, while the default homes lie side by
    // side.
    EXPECT_EQ(throwAway.transport().runtimeHome(), throwAway.transport().processHome() + u"/CodexRuntime"_s);
    EXPECT_FALSE(QFileInfo::exists(throwAway.transport().processHome()));
    // Two throw-away services must not share a folder, so each gets a name of its own.
    EXPECT_NE(CodexService(CodexServiceSetup{std::nullopt, true}).transport().processHome(), throwAway.transport().processHome());

    // One given path serves as both homes. It is not made until a start, so a path that cannot
    // exist does no harm here.
    CodexService given(u"/nonexistent/codex-home"_s);
    EXPECT_EQ(given.transport().runtimeHome(), u"/nonexistent/codex-home"_s);
    EXPECT_EQ(given.transport().processHome(), u"/nonexistent/codex-home"_s);
    EXPECT_FALSE(QFileInfo::exists(u"/nonexistent/codex-home"_s));
    EXPECT_EQ(s.account().status(), u"尚未登录"_s);
    EXPECT_FALSE(s.account().isLoggedIn());
    EXPECT_EQ(s.account().accountEpoch(), 0);

    // Views read the published state through the meta-object.
    EXPECT_EQ(s.account().property("status").toString(), u"尚未登录"_s);
    EXPECT_EQ(s.account().property("isLoggedIn").toBool(), false);
    // isNull() is stricter than isEmpty(): no error is a null string, not an empty text.
    EXPECT_TRUE(s.account().property("lastError").toString().isNull());
    EXPECT_TRUE(s.account().property("availableModels").value<QList<AvailableModel>>().isEmpty());
    EXPECT_TRUE(s.account().property("loginURL").toUrl().isEmpty());
}
