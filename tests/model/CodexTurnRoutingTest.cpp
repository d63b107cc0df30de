// The turn-output collector and the routing of turn notifications, on a
// service that is never started.

#include "support/CodexTestSupport.h"

using namespace Qt::Literals::StringLiterals;
using namespace codextest;
using namespace std::chrono_literals;

namespace {

using Probe = CodexServiceProbe;

// An undefined text or an empty phase leaves its key out altogether instead of storing null or "".
// That is how the tests build an agent message that has no text field.
QJsonObject item(const QString& id, const QJsonValue& text, const QString& type = u"agentMessage"_s, const QString& phase = {}) {
    QJsonObject o{{u"type"_s, type}, {u"id"_s, id}};
    if (!text.isUndefined()) o.insert(u"text"_s, text);
    if (!phase.isEmpty()) o.insert(u"phase"_s, phase);
    return o;
}

// Here the ids sit directly in the params and the four fields are strings. Tests that need a field
// absent or of another type build the notification by hand.
QJsonObject delta(const QString& thread, const QString& turn, const QString& itemID, const QString& text) {
    return notification(u"item/agentMessage/delta"_s,
                        {{u"threadId"_s, thread}, {u"turnId"_s, turn}, {u"itemId"_s, itemID}, {u"delta"_s, text}});
}

// The item brings its own id inside the object, so there is no itemId beside turnId as there is in
// a delta.
QJsonObject completed(const QString& thread, const QString& turn, const QJsonObject& it) {
    return notification(u"item/completed"_s, {{u"threadId"_s, thread}, {u"turnId"_s, turn}, {u"item"_s, it}});
}

// The turn id travels inside the turn object, not as a turnId next to threadId, so an end is
// matched through turn.id.
QJsonObject turnEnd(const QString& thread, const QJsonObject& turn) {
    return notification(u"turn/completed"_s, {{u"threadId"_s, thread}, {u"turn"_s, turn}});
}

}  // namespace

// Text is collected per item id: chunks for one id are concatenated, and different ids are joined
// with a blank line.
TEST(CodexTurnOutput, DeltasCompletionsAndFinalAnswers) {
    CodexTurnOutput out;
    out.append(u"你"_s, u"a"_s);
    out.append(u"好"_s, u"a"_s);
    EXPECT_EQ(out.text(), u"你好"_s);
    // The completed text replaces what was streamed. Appending it would give 你好你好呀.
    out.complete(item(u"a"_s, u"你好呀"_s));
    out.append(u"后来"_s, u"a"_s);  // completed: ignored
    EXPECT_EQ(out.text(), u"你好呀"_s);

    out.append(u"另一条"_s, u"b"_s);
    EXPECT_EQ(out.text(), u"你好呀\n\n另一条"_s);
    // The id is still recorded although it adds no text, as the order check at the end shows.
    out.append(QString(), u"empty"_s);  // empty texts are left out of the join
    EXPECT_EQ(out.text(), u"你好呀\n\n另一条"_s);

    // Once a final answer exists, only final answers count, in first-seen order.
    out.complete(item(u"z"_s, u"终"_s, u"agentMessage"_s, u"final_answer"_s));
    // "b" was streaming plain text until now, and its completion both replaces that text and makes
    // it final. It comes before "z", which completed earlier, because "b" was first seen earlier.
    out.complete(item(u"b"_s, u"定稿"_s, u"agentMessage"_s, u"final_answer"_s));
    EXPECT_EQ(out.text(), u"定稿\n\n终"_s);
    // An id takes its place once, when first seen by a delta or a completion, and keeps it even
    // when its text no longer counts, as with "a" and "empty".
    EXPECT_EQ(out.order, (QList<QString>{u"a"_s, u"b"_s, u"empty"_s, u"z"_s}));
}

TEST(CodexTurnOutput, ItemsThatAreNotAgentMessagesChangeNothing) {
    const QList<QJsonObject> ignored = {
        item(u"a"_s, u"x"_s, u"reasoning"_s),
        item(u"a"_s, QJsonValue::Undefined),
        item(u"a"_s, 5),
        QJsonObject{{u"type"_s, u"agentMessage"_s}, {u"text"_s, u"no id"_s}},
        QJsonObject{{u"type"_s, u"agentMessage"_s}, {u"id"_s, 3}, {u"text"_s, u"numeric id"_s}},
    };
    // Each case gets a fresh collector holding streamed text for "a", so an accepted item would
    // show up either as changed text or as a completed entry.
    for (const QJsonObject& o : ignored) {
        CodexTurnOutput out;
        out.append(u"流"_s, u"a"_s);
        out.complete(o);
        EXPECT_EQ(out.text(), u"流"_s) << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
        // The text alone would not reveal an id wrongly marked as completed, and such a mark would
        // make later deltas for it be ignored.
        EXPECT_TRUE(out.completed.isEmpty());
    }
}

class CodexTurnRoutingTest : public ::testing::Test {
protected:
    // Puts the service in the middle of turn "U" on thread "T" by setting its state directly. The
    // tests then hand messages straight to the transport, with no process behind it.
    void SetUp() override {
        Probe::activeThreadID(s) = u"T"_s;
        Probe::activeTurnID(s) = u"U"_s;
        Probe::isAnalyzing(s) = true;
        Probe::activePartial(s) = [this](const QString& t) { partials.append(t); };
    }
    CodexService s{QDir::tempPath() + u"/unused-codex-home"_s};
    QStringList partials;
};

TEST_F(CodexTurnRoutingTest, UnrelatedOrMalformedNotificationsAreDropped) {
    const QList<QJsonObject> dropped = {
        delta(u"other"_s, u"U"_s, u"i"_s, u"x"_s),
        delta(u"T"_s, u"other"_s, u"i"_s, u"x"_s),
        notification(u"item/agentMessage/delta"_s, {{u"turnId"_s, u"U"_s}, {u"itemId"_s, u"i"_s}, {u"delta"_s, u"x"_s}}),
        notification(u"item/agentMessage/delta"_s, {{u"threadId"_s, u"T"_s}, {u"turnId"_s, u"U"_s}, {u"itemId"_s, u"i"_s}}),
        notification(u"item/agentMessage/delta"_s,
                     {{u"threadId"_s, u"T"_s}, {u"turnId"_s, u"U"_s}, {u"itemId"_s, u"i"_s}, {u"delta"_s, 5}}),
        notification(u"item/completed"_s, {{u"threadId"_s, u"T"_s}, {u"turnId"_s, u"U"_s}, {u"item"_s, u"not an object"_s}}),
        // No params: ignored even for a handled method.
        QJsonObject{{u"method"_s, u"turn/completed"_s}},
        QJsonObject{{u"method"_s, u"item/agentMessage/delta"_s}, {u"params"_s, QJsonArray()}},
        turnEnd(u"other"_s, {{u"id"_s, u"U"_s}, {u"status"_s, u"completed"_s}}),
        turnEnd(u"T"_s, {{u"id"_s, u"other"_s}, {u"status"_s, u"completed"_s}}),
    };
    // One service takes all the messages in a row. That works because none of them may change its
    // state, so a single check after the loop covers them all.
    for (const QJsonObject& m : dropped) s.transport().handle(m);
    EXPECT_TRUE(partials.isEmpty());
    EXPECT_TRUE(Probe::activeTurnOutput(s).isEmpty());
    EXPECT_TRUE(Probe::completedTurns(s).isEmpty());
}

TEST_F(CodexTurnRoutingTest, EarlyEventsAreBufferedOnlyWhileAnalysing) {
    // With no turn id yet, the service cannot tell whether the delta belongs to its turn, so it
    // keeps the event and reports nothing for now.
    Probe::activeTurnID(s).reset();
    s.transport().handle(delta(u"T"_s, u"U"_s, u"i"_s, u"早"_s));
    EXPECT_EQ(Probe::earlyTurnEvents(s).size(), 1);
    EXPECT_TRUE(partials.isEmpty());

    // The count staying at 1 shows two things: the new event is not added, and the one buffered
    // before is still there.
    Probe::isAnalyzing(s) = false;
    s.transport().handle(delta(u"T"_s, u"U"_s, u"i"_s, u"不缓冲"_s));
    EXPECT_EQ(Probe::earlyTurnEvents(s).size(), 1);
}

TEST_F(CodexTurnRoutingTest, TurnEndWithUnstreamedFinalItemReportsItOnceAndStoresIt) {
    s.transport().handle(delta(u"T"_s, u"U"_s, u"c"_s, u"过程"_s));
    s.transport().handle(
        turnEnd(u"T"_s, {{u"id"_s, u"U"_s},
                         {u"status"_s, u"completed"_s},
                         {u"items"_s, QJsonArray{item(u"f"_s, u"最终"_s, u"agentMessage"_s, u"final_answer"_s)}}}));
    // The callback receives the whole current text, not the increment. The final answer in "f"
    // displaces the progress text of "c", so the second report is 最终 alone.
    EXPECT_EQ(partials, (QStringList{u"过程"_s, u"最终"_s}));
    ASSERT_TRUE(Probe::completedTurns(s).contains(u"U"_s));
    EXPECT_TRUE(Probe::completedTurns(s)[u"U"_s].succeeded);
    EXPECT_EQ(Probe::completedTurns(s)[u"U"_s].text, u"最终"_s);
    // The callback is released when the turn ends. The test installs it again below so that a late
    // report would be recorded instead of passing unnoticed.
    EXPECT_FALSE(Probe::activePartial(s));

    // Late copies after the end change nothing, a second end included.
    Probe::activePartial(s) = [this](const QString& t) { partials.append(t); };
    s.transport().handle(delta(u"T"_s, u"U"_s, u"c"_s, u"迟到"_s));
    s.transport().handle(turnEnd(u"T"_s, {{u"id"_s, u"U"_s}, {u"status"_s, u"failed"_s}}));
    EXPECT_EQ(partials.size(), 2);
    // The first result stands: the later end with status "failed" does not overwrite it.
    EXPECT_TRUE(Probe::completedTurns(s)[u"U"_s].succeeded);
}

TEST_F(CodexTurnRoutingTest, FailedTurnsStoreTheFailureAndReportNoText) {
    // A turn succeeds only with status "completed" and no error. A missing status fails, and so
    // does an error that is an empty string or false. The last case also carries a final answer,
    // which must not reach the callback.
    const QList<QJsonObject> failedTurns = {
        {{u"id"_s, u"U"_s}, {u"status"_s, u"failed"_s}},
        {{u"id"_s, u"U"_s}, {u"status"_s, u"completed"_s}, {u"error"_s, QJsonObject{{u"message"_s, u"x"_s}}}},
        {{u"id"_s, u"U"_s}, {u"status"_s, u"completed"_s}, {u"error"_s, u""_s}},
        {{u"id"_s, u"U"_s}},
        {{u"id"_s, u"U"_s},
         {u"status"_s, u"completed"_s},
         {u"error"_s, false},
         {u"items"_s, QJsonArray{item(u"f"_s, u"不该显示"_s, u"agentMessage"_s, u"final_answer"_s)}}},
    };
    for (const QJsonObject& turn : failedTurns) {
        SCOPED_TRACE(QJsonDocument(turn).toJson(QJsonDocument::Compact).toStdString());
        // All rounds use the same turn id on one service, and a stored result makes a second end
        // count for nothing. The result, the collected text and the callback are therefore reset
        // each time.
        Probe::completedTurns(s).clear();
        Probe::activeTurnOutput(s) = CodexTurnOutput();
        partials.clear();
        Probe::activePartial(s) = [this](const QString& t) { partials.append(t); };
        s.transport().handle(turnEnd(u"T"_s, turn));
        ASSERT_TRUE(Probe::completedTurns(s).contains(u"U"_s));
        EXPECT_FALSE(Probe::completedTurns(s)[u"U"_s].succeeded);
        // The stored text is a fixed message for the user; the error's own message "x" does not
        // appear in it.
        EXPECT_EQ(Probe::completedTurns(s)[u"U"_s].text, u"Codex 分析未完成，请稍后重试"_s);
        EXPECT_TRUE(partials.isEmpty());
    }
}

TEST_F(CodexTurnRoutingTest, WaitReturnsAStoredResultAtOnce) {
    // This turn end has no items, so the result text has to come from the item completed before
    // it.
    s.transport().handle(completed(u"T"_s, u"U"_s, item(u"i"_s, u"已完成"_s)));
    s.transport().handle(turnEnd(u"T"_s, {{u"id"_s, u"U"_s}, {u"status"_s, u"completed"_s}}));
    // With a 1 ms limit, a wait that ignored the stored result would have almost no time to get
    // one. The 10 s below only bounds the test run.
    s.turn().setTurnTimeout(1ms);
    EXPECT_EQ(asynctest::run(Probe::awaitTurn(s, u"U"_s, u"T"_s), 10s), u"已完成"_s);
}

TEST_F(CodexTurnRoutingTest, LoginCompletionCountsOnlyForTheCurrentLoginAndEpoch) {
    // Another id, or both ids absent with no epoch: ignored.
    Probe::activeLoginID(s) = u"L"_s;
    // The epoch matches the account's current one, so the id alone decides whether the next two
    // messages count.
    Probe::activeLoginEpoch(s) = s.account().accountEpoch();
    s.transport().handle(notification(u"account/login/completed"_s, {{u"loginId"_s, u"other"_s}, {u"success"_s, false}}));
    EXPECT_EQ(s.account().status(), u"尚未登录"_s);
    // A missing loginId does not match the pending "L" either.
    s.transport().handle(notification(u"account/login/completed"_s, {{u"success"_s, false}}));
    EXPECT_EQ(s.account().status(), u"尚未登录"_s);

    s.transport().handle(notification(u"account/login/completed"_s, {{u"loginId"_s, u"L"_s}, {u"success"_s, u"true"_s}}));
    EXPECT_EQ(s.account().status(), u"登录未完成"_s) << "a success that is not the Boolean true is a failed login";
    // A failed login also ends the attempt, so both the id and the epoch are cleared.
    EXPECT_FALSE(Probe::activeLoginID(s));
    EXPECT_FALSE(Probe::activeLoginEpoch(s));
}
