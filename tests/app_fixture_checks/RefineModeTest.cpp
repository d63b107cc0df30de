// The refine check run as the real executable: against the standalone
// loopback fixture (six scripted requests, with the held ones) and against
// the fake Codex runtime in the user's own runtime home.

#include "CodexScript.h"
#include "FixtureRun.h"

#include "records/Records.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;
using namespace fixturerun;

namespace {

// Runs the refine check as a child process, against a scripted HTTP server or the fake Codex
// runtime, and compares its output lines, report, images, store and request log. For the HTTP runs
// passingScript() supplies one answer per request in order, and a negative test swaps a single
// entry to break one phase. The runtime variant needs a saved configuration and an installed
// script in the home before run() is called. RefineRun keeps the report in a work folder of its
// own, so listing that folder shows what a run made.
const QString kSentence = u"保留事实和原意，只给改好的一条，不加解释：\n辛苦啦，今晚好好歇歇"_s;
const QString kQuestion = u"虚构场景：对方说今天终于下班了，给我三条自然简短的回复，不邀约。"_s;

// Takes the reply by value and replaces any delay it already carries; the content is left as it
// was.
QJsonObject delayed(QJsonObject reply, int delayMs) {
    reply.insert(u"delayMs"_s, delayMs);
    return reply;
}

// Sends two pieces of text and then stays open, which gives the check a moment with partial text
// and a request still running.
QJsonObject heldReply() { return streamed({u"还在"_s, u"想"_s}, 20, false); }

// The six answers of a passing run; single entries are swapped for the negative runs.
QJsonArray passingScript() {
    // The position is the request number: 0 initial, 1 rephrase, 2 held until cancelled, 3 shorten
    // after the cancel, 4 held until the deadline, 5 the retry after reopening. Negative runs
    // replace entries by index, so the order must stay.
    return {streamed({u"1. 辛苦啦\n"_s, u"2. 终于下班了\n"_s, u"3. 好好休息"_s}, 30),
            streamed({u"辛苦了，今晚好好放松"_s}, 30),
            heldReply(),
            streamed({u"辛苦啦"_s}, 30),
            heldReply(),
            streamed({u"今天辛苦啦，早点歇着"_s}, 30)};
}

// The logged request holds its body as a string, so that is parsed as JSON again. Earlier user
// messages are history; the loop keeps overwriting, and the last one is the text just sent.
QString lastUserText(const QJsonObject& request) {
    const QJsonObject body = QJsonDocument::fromJson(request.value(u"body"_s).toString().toUtf8()).object();
    QString found;
    for (const QJsonValue& v : body.value(u"messages"_s).toArray())
        if (v.toObject().value(u"role"_s).toString() == u"user"_s) found = v.toObject().value(u"content"_s).toString();
    return found;
}

QJsonArray messagesOf(const QJsonObject& request) {
    return QJsonDocument::fromJson(request.value(u"body"_s).toString().toUtf8()).object().value(u"messages"_s).toArray();
}

// A missing or malformed file gives an empty object, so the caller's key checks fail instead of
// the read.
QJsonObject readJson(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

struct RefineRun {
    PrivateHome home;
    QString out() const { return home.path() + u"/work/report.json"_s; }
    QString folder() const { return home.path() + u"/work"_s; }
    // The default limit of 150 seconds has to cover a run that waits out the 45-second deadline on
    // top of its other phases.
    ProcessResult run(const QStringList& extra, const QString& path = u"/usr/bin:/bin"_s, int timeoutMs = 150000) {
        QDir().mkpath(folder());
        return runTandril(QStringList{u"--refine-check"_s, out()} + extra, environmentWithPath(home, path), timeoutMs);
    }
};

// Names starting with a dot are treated as unfinished writes; entries() lists hidden files, so
// they are seen. A run that stopped before making the store passes too, because a missing folder
// lists as empty.
void expectNoSuiteOrTempFile(const RefineRun& r) {
    EXPECT_TRUE(leftoverSuites(r.home).isEmpty()) << leftoverSuites(r.home).join(u' ').toStdString();
    for (const QString& name : entries(r.folder())) EXPECT_FALSE(name.startsWith(u'.')) << name.toStdString();
    for (const QString& name : entries(r.folder() + u"/synthetic-store"_s))
        EXPECT_FALSE(name.startsWith(u'.')) << name.toStdString();
}

}  // namespace

// The whole fixture sequence: five phases, the 45-second deadline, the
// reopened retry, the report, the snapshots and the six requests.
TEST(RefineMode, FixtureSequencePassesThroughTheDeadlineAndTheReopenedRetry) {
    FixtureServer server(passingScript());
    ASSERT_FALSE(server.base().isEmpty());
    RefineRun r;
    const ProcessResult p = r.run({u"--refine-fixture"_s, server.base()});
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.exitCode, 0) << p.err.toStdString();
    EXPECT_EQ(p.err, QString());

    const QStringList lines = p.outLines();
    // Five phase lines and two PASS lines make seven.
    ASSERT_EQ(lines.size(), 7) << p.out.toStdString();
    const QStringList labels = {u"initial"_s, u"rephrase"_s, u"cancel"_s, u"shorten_after_cancel"_s, u"timeout"_s};
    // Each phase adds a question and an answer, the cancelled and timed-out ones included, so the
    // count grows by two: 2, 4, 6, 8, 10.
    const int counts[] = {2, 4, 6, 8, 10};
    for (int i = 0; i < 5; ++i) {
        // arg() applies only to the last literal, so the label is never searched for place
        // markers. The first pattern becomes "^PHASE: initial, \d+\.\d\d seconds, messages 2$".
        const QRegularExpression form(u"^PHASE: "_s + labels[i] + u", \\d+\\.\\d\\d seconds, messages %1$"_s.arg(counts[i]));
        EXPECT_TRUE(form.match(lines[i]).hasMatch()) << lines[i].toStdString();
    }
    EXPECT_EQ(lines[5], u"PASS: deadline and reopened retry"_s);
    EXPECT_EQ(lines[6], u"PASS: refine sequence"_s);

    const QJsonObject report = readJson(r.out());
    EXPECT_EQ(report.keys(), (QStringList{u"events"_s, u"model"_s, u"synthetic"_s}));
    EXPECT_EQ(report.value(u"model"_s), u"synthetic"_s);
    EXPECT_EQ(report.value(u"synthetic"_s), QJsonValue(true));
    const QJsonArray events = report.value(u"events"_s).toArray();
    ASSERT_EQ(events.size(), 5);
    // A null state must be written out in the report: a missing key reads as undefined, which does
    // not equal null, and would fail.
    const QJsonValue states[] = {QJsonValue::Null, QJsonValue::Null, u"interrupted"_s, QJsonValue::Null, u"failed"_s};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(labels[i].toStdString());
        const QJsonObject e = events[i].toObject();
        EXPECT_EQ(e.keys().size(), 7);
        EXPECT_EQ(e.value(u"phase"_s), labels[i]);
        EXPECT_EQ(e.value(u"messages"_s).toInt(), counts[i]);
        EXPECT_EQ(e.value(u"state"_s), states[i]);
        EXPECT_TRUE(e.value(u"seconds"_s).isDouble());
        EXPECT_GT(e.value(u"characters"_s).toInt(), 0);
        // The timeout phase is left out here because it must carry an error, which is checked
        // after the loop.
        if (i < 4) {
            EXPECT_TRUE(e.value(u"error"_s).isNull()) << e.value(u"error"_s).toString().toStdString();
        }
    }
    EXPECT_TRUE(events[4].toObject().value(u"error"_s).toString().contains(u"45秒"_s));
    // The bound lies one second below the 45 named in the message, so a phase that failed early
    // for another reason does not pass as a timeout.
    EXPECT_GE(events[4].toObject().value(u"seconds"_s).toDouble(), 44.0);

    for (const QString& name : {u"initial"_s, u"waiting"_s, u"rephrase"_s, u"shorten"_s}) {
        SCOPED_TRACE(name.toStdString());
        const QImage image(r.folder() + u'/' + name + u".png"_s, "PNG");
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(1260, 850));
        // Looks at every seventh pixel in both directions and stops at the first that differs from
        // the corner, which tells a drawn window from a blank image. At this size that is at most
        // 180 by 122 samples.
        const QRgb corner = image.pixel(0, 0);
        bool varied = false;
        for (int y = 0; y < image.height() && !varied; y += 7)
            for (int x = 0; x < image.width() && !varied; x += 7) varied = image.pixel(x, y) != corner;
        EXPECT_TRUE(varied) << "one flat colour";
    }

    // The synthetic store keeps the consultation with the reopened retry's answer.
    const ConversationSnapshot saved = ConversationSnapshot::load(r.folder() + u"/synthetic-store/conversations.json"_s);
    // (The store's start made an empty one first; the check works on a new one.)
    QList<Conversation> used;
    for (const Conversation& c : saved.conversations)
        if (!c.messages.isEmpty()) used.append(c);
    ASSERT_EQ(used.size(), 1);
    // The ten messages of the five phases plus one from the retry: it answers the question already
    // there and adds no second one.
    EXPECT_EQ(used[0].messages.size(), 11);
    EXPECT_EQ(used[0].profile.goal, u"写好回复"_s);

    const QList<QJsonObject> log = server.requests();
    // One request for each of the five phases and one for the retry.
    ASSERT_EQ(log.size(), 6);
    EXPECT_EQ(lastUserText(log[0]), kQuestion);
    EXPECT_EQ(lastUserText(log[1]), u"换个自然的说法，保留原意，只给候选回复。"_s + kSentence);
    EXPECT_EQ(lastUserText(log[2]), u"再短一点，保留原意，只给简短候选回复。"_s + kSentence);
    // The phase after the cancel sends the same wording as the cancelled one, so an interrupted
    // request must not change what is sent next.
    EXPECT_EQ(lastUserText(log[3]), lastUserText(log[2]));
    EXPECT_EQ(lastUserText(log[4]), u"换个自然的说法。"_s + kSentence);
    // The whole message list is compared, not just the last text: the retry after reopening has to
    // rebuild the same history from what was stored.
    EXPECT_EQ(messagesOf(log[5]), messagesOf(log[4]));
    for (const QJsonObject& request : log) {
        const QJsonObject body = QJsonDocument::fromJson(request.value(u"body"_s).toString().toUtf8()).object();
        EXPECT_EQ(body.value(u"model"_s), u"synthetic"_s);
        EXPECT_EQ(body.value(u"stream"_s), QJsonValue(true));
    }
    // The cancelled and the timed-out requests were closed by the client.
    EXPECT_EQ(log[2].value(u"ended"_s).toString(), u"client-closed"_s) << QJsonDocument(log[2]).toJson().toStdString();
    EXPECT_EQ(log[4].value(u"ended"_s).toString(), u"client-closed"_s);
    expectNoSuiteOrTempFile(r);
}

// Faults the check must catch, each exiting 1 with its own text.
TEST(RefineMode, FixtureFaultsFailWithTheirTexts) {
    const struct {
        const char* name;
        int index;
        QJsonObject reply;
        QString failure;
    } cases[] = {
        // One whole reply: no moment in which a first part is in and the request still open.
        {"held request answered at once", 2, jsonReply(u"立刻答完"_s), u"FAIL: Cancellation state missing\n"_s},
        // Whole, but late (as on a loaded machine): still nothing to cancel.
        {"held request answered whole after a while", 2, delayed(jsonReply(u"稍后一次答完"_s), 800),
         u"FAIL: Cancellation state missing\n"_s},
        {"deadline request answered promptly", 4, streamed({u"很快答完"_s}),
         u"FAIL: Rewrite deadline did not stop busy state\n"_s},
        {"first answer is an HTTP error", 0, status(500), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonArray script = passingScript();
        // Only one answer differs from the passing script, so the failure can be traced to that
        // phase. Index 4, for example, leaves the first four requests as in a good run.
        script[c.index] = c.reply;
        FixtureServer server(script);
        ASSERT_FALSE(server.base().isEmpty());
        RefineRun r;
        const ProcessResult p = r.run({u"--refine-fixture"_s, server.base()});
        ASSERT_TRUE(p.finished);
        EXPECT_EQ(p.exitCode, 1);
        // An empty failure text selects the prefix check, used where the message continues with
        // the details of the HTTP error.
        if (c.failure.isEmpty())
            EXPECT_TRUE(p.err.startsWith(u"FAIL: Sequence failed: initial: "_s)) << p.err.toStdString();
        else
            EXPECT_EQ(p.err, c.failure);
        // Phase lines from before the fault may still be printed; only a PASS line is ruled out.
        EXPECT_FALSE(p.out.contains(u"PASS"_s));
        expectNoSuiteOrTempFile(r);
    }
}

// Only 127.0.0.1 as typed is a fixture; a refused address creates nothing.
TEST(RefineMode, NonLoopbackFixtureAddressesAreRefusedBeforeAnythingIsMade) {
    const QStringList refused = {u"http://localhost:9/v1"_s, u"http://[::1]:9/v1"_s, u"http://127.1:9/v1"_s,
                                 u"http://10.0.0.1:9/v1"_s, u"not a url"_s};
    for (const QString& address : refused) {
        SCOPED_TRACE(address.toStdString());
        RefineRun r;
        const ProcessResult p = r.run({u"--refine-fixture"_s, address});
        ASSERT_TRUE(p.finished);
        EXPECT_EQ(p.exitCode, 1);
        EXPECT_EQ(p.err, u"FAIL: Loopback only\n"_s);
        // run() makes the work folder itself, so the test expects it to be there but empty.
        EXPECT_EQ(entries(r.folder()), QStringList());
        EXPECT_TRUE(leftoverSuites(r.home).isEmpty());
    }
    RefineRun last;
    // The option is given with no address after it, and this must end in the same refusal, not in
    // a run without a fixture.
    const ProcessResult p = last.run({u"--refine-fixture"_s});
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.exitCode, 1);
    EXPECT_TRUE(p.err.startsWith(u"FAIL: Loopback only"_s)) << p.err.toStdString();
    EXPECT_EQ(entries(last.folder()), QStringList());
}

TEST(RefineMode, SymlinkedStoreFolderIsRefused) {
    RefineRun r;
    QDir().mkpath(r.folder());
    QDir().mkpath(r.home.path() + u"/elsewhere"_s);
    // The target folder exists, so the link resolves to a real folder and a check that follows
    // links would accept it.
    ASSERT_TRUE(QFile::link(r.home.path() + u"/elsewhere"_s, r.folder() + u"/synthetic-store"_s));
    // The address satisfies the loopback rule, so the run gets as far as the check on the store
    // folder.
    const ProcessResult p = r.run({u"--refine-fixture"_s, u"http://127.0.0.1:9/v1"_s});
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.exitCode, 1);
    EXPECT_EQ(p.err, u"FAIL: synthetic-store must be a folder, not a symbolic link\n"_s);
    // An empty target shows that nothing was written through the link before the refusal.
    EXPECT_EQ(entries(r.home.path() + u"/elsewhere"_s), QStringList());
    EXPECT_TRUE(leftoverSuites(r.home).isEmpty());
}

// Without a fixture the saved Codex configuration is required; nothing is made otherwise.
TEST(RefineMode, AccountVariantNeedsTheSavedCodexConfiguration) {
    for (const QString& provider : {QString(), u"DeepSeek"_s}) {
        SCOPED_TRACE(provider.toStdString());
        RefineRun r;
        if (!provider.isEmpty()) codexscript::saveConfiguration(r.home, provider, u"deepseek-chat"_s);
        // The fake runtime is on PATH, so the failure comes from the configuration and not from a
        // runtime that cannot be found.
        const ProcessResult p = r.run({}, fakeRuntimeFolder() + u":/usr/bin:/bin"_s);
        ASSERT_TRUE(p.finished);
        EXPECT_EQ(p.exitCode, 1);
        EXPECT_EQ(p.err, u"FAIL: Requires existing app model configuration\n"_s);
        EXPECT_EQ(entries(r.folder()), QStringList());
        // The runtime's home must not even be created, since the configuration is checked before
        // anything is started.
        EXPECT_FALSE(QFileInfo::exists(codexscript::runtimeHome(r.home)));
        EXPECT_TRUE(leftoverSuites(r.home).isEmpty());
    }
}

TEST(RefineMode, AccountVariantWithoutSignInFailsAndLeavesNoSuiteOrChild) {
    RefineRun r;
    codexscript::saveConfiguration(r.home, codexscript::kCodexProvider, u"gpt-test"_s);
    ASSERT_TRUE(codexscript::install(r.home, codexscript::account(false)));
    const ProcessResult p = r.run({}, fakeRuntimeFolder() + u":/usr/bin:/bin"_s);
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.exitCode, 1);
    EXPECT_EQ(p.err, u"FAIL: App account unavailable\n"_s);
    EXPECT_TRUE(leftoverSuites(r.home).isEmpty());
    // A missing sign-in must end the check, not open a login on the user's account.
    EXPECT_FALSE(codexscript::requestedMethods(r.home).contains(u"account/login/start"_s));
    EXPECT_EQ(runtimesOf(r.home), QStringList());
}

// The account variant against the fake runtime: four phases, the cancelled
// turn interrupted, no window, no snapshot, the child stopped.
TEST(RefineMode, AccountVariantRunsFourPhasesOverTheSignedInRuntime) {
    RefineRun r;
    codexscript::saveConfiguration(r.home, codexscript::kCodexProvider, u"gpt-test"_s);
    using codexscript::turn;
    // The third turn is scripted without any text. It is the one the check cancels, which shows
    // below as an "interrupted" state and a single turn/interrupt.
    ASSERT_TRUE(
        codexscript::install(r.home, codexscript::account(true, {turn(u"turn-1"_s, {u"1. 辛苦啦\n"_s, u"2. 好好休息"_s}),
                                                                 turn(u"turn-2"_s, {u"辛苦了，今晚好好放松"_s}),
                                                                 turn(u"turn-3"_s, {}), turn(u"turn-4"_s, {u"辛苦啦"_s})})));
    const ProcessResult p = r.run({}, fakeRuntimeFolder() + u":/usr/bin:/bin"_s);
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.exitCode, 0) << p.err.toStdString();
    EXPECT_EQ(p.err, QString());
    const QStringList lines = p.outLines();
    // Four phase lines and one PASS line; the deadline and its retry belong to the fixture run
    // only.
    ASSERT_EQ(lines.size(), 5) << p.out.toStdString();
    EXPECT_TRUE(lines[2].startsWith(u"PHASE: cancel, "_s));
    // Four phases of two messages each make eight, with the cancelled phase counted like the
    // others.
    EXPECT_TRUE(lines[3].endsWith(u" seconds, messages 8"_s));
    EXPECT_EQ(lines[4], u"PASS: refine sequence"_s);

    const QJsonObject report = readJson(r.out());
    // The model comes from the saved configuration, where the fixture run reports "synthetic".
    EXPECT_EQ(report.value(u"model"_s), u"gpt-test"_s);
    const QJsonArray events = report.value(u"events"_s).toArray();
    ASSERT_EQ(events.size(), 4);
    EXPECT_EQ(events[2].toObject().value(u"state"_s), u"interrupted"_s);
    for (const QString& name : {u"initial"_s, u"waiting"_s, u"rephrase"_s, u"shorten"_s})
        EXPECT_FALSE(QFileInfo::exists(r.folder() + u'/' + name + u".png"_s));

    const QStringList methods = codexscript::requestedMethods(r.home);
    // The cancelled turn counts as started too, so there are four starts for three completed
    // answers.
    EXPECT_EQ(methods.count(u"turn/start"_s), 4);
    EXPECT_EQ(methods.count(u"turn/interrupt"_s), 1);
    EXPECT_FALSE(methods.contains(u"account/login/start"_s));
    expectNoSuiteOrTempFile(r);
    EXPECT_EQ(runtimesOf(r.home), QStringList());
}
