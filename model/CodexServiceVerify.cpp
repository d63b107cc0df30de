// The service's own check: an offline pass over synthetic notifications, and
// three questions to a freshly started runtime in a private folder.

#include "base/CoachError.h"
#include "model/CodexService.h"

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Checks how the service handles runtime messages in two stages. The first feeds made-up
// notifications to the same handle() that real ones reach, with the turn and login fields set by
// hand, and compares the stored results and callback texts. The second starts the runtime and asks
// for its account, configuration and models. The steps of the first stage share member state and
// build on each other, so their order matters. A failed check throws a CoachError, and once the
// runtime is up it is shut down before the error goes on to the caller.
QJsonObject notification(const QString& method, const QJsonObject& params) {
    return QJsonObject{{u"method"_s, method}, {u"params"_s, params}};
}

// These names match six of the features that launchArguments() turns off on the command line.
// runSelfCheck() reads them back from the runtime, so a name changed in one place has to change in
// the other.
const QStringList& toolFeatures() {
    static const QStringList features{u"shell_tool"_s, u"unified_exec"_s, u"code_mode_host"_s,
                                      u"apps"_s,       u"plugins"_s,      u"hooks"_s};
    return features;
}

// The failure text is what the caller of the self-check gets, so each check passes its own.
void expect(bool condition, const QString& failure) {
    if (!condition) throw CoachError(failure);
}

}  // namespace

// Needs no child process: each notification is passed straight to handle(), and the effect is read
// from the members right after the call.
void CodexService::verifyNotificationParsing() {
    const QJsonObject d1 = notification(u"item/agentMessage/delta"_s, QJsonObject{{u"threadId"_s, u"stream-thread"_s},
                                                                                  {u"turnId"_s, u"stream-turn"_s},
                                                                                  {u"itemId"_s, u"stream-item"_s},
                                                                                  {u"delta"_s, u"早到"_s}});

    // 1 Final answer replaces commentary and the item's own deltas.
    {
        // A local output, so this step leaves the service's own turn state alone.
        CodexTurnOutput output;
        output.append(u"过程"_s, u"commentary"_s);
        output.complete(QJsonObject{
            {u"id"_s, u"commentary"_s}, {u"type"_s, u"agentMessage"_s}, {u"text"_s, u"过程"_s}, {u"phase"_s, u"commentary"_s}});
        output.append(u"答"_s, u"final"_s);
        output.complete(QJsonObject{
            {u"id"_s, u"final"_s}, {u"type"_s, u"agentMessage"_s}, {u"text"_s, u"答案"_s}, {u"phase"_s, u"final_answer"_s}});
        // A delta for an item that is already complete. Were it still appended, the text would
        // read 答案迟到重复 instead of 答案.
        output.append(u"迟到重复"_s, u"final"_s);
        expect(output.text() == u"答案"_s, u"Codex 最终答案替换自检失败"_s);
    }

    // 2 Events before the turn id is known are buffered, not shown.
    auto collected = std::make_shared<QStringList>();
    // Records each text the callback is given, in order, so that later steps can tell a repeated
    // call from a missing one.
    const PartialHandler collector = [collected](const QString& t) { collected->append(t); };
    m_activeThreadID = u"stream-thread"_s;
    m_isAnalyzing = true;
    m_activePartial = collector;
    // The thread is known and a turn is running, but m_activeTurnID is still empty, so the handler
    // cannot yet tell whether the delta belongs to this turn.
    handle(d1);
    expect(m_earlyTurnEvents.size() == 1 && collected->isEmpty(), u"Codex 早到事件缓冲自检失败"_s);

    // 3 Other threads and turns reach nothing.
    m_activeTurnID = u"stream-turn"_s;
    // The list is swapped out before the replay, so handle() can add to m_earlyTurnEvents without
    // changing the list being walked. With the turn id now set, the replayed delta should reach
    // the collector as 早到.
    for (const QJsonObject& event : std::exchange(m_earlyTurnEvents, {})) handle(event);
    // Right turn, wrong thread; the next one has the right thread and the wrong turn. Both ids
    // have to match for a delta to count.
    handle(notification(u"item/agentMessage/delta"_s, QJsonObject{{u"threadId"_s, u"other-thread"_s},
                                                                  {u"turnId"_s, u"stream-turn"_s},
                                                                  {u"itemId"_s, u"stream-item"_s},
                                                                  {u"delta"_s, u"错误"_s}}));
    handle(notification(u"item/agentMessage/delta"_s, QJsonObject{{u"threadId"_s, u"stream-thread"_s},
                                                                  {u"turnId"_s, u"other-turn"_s},
                                                                  {u"itemId"_s, u"stream-item"_s},
                                                                  {u"delta"_s, u"错误"_s}}));
    const QJsonObject completedItem = notification(
        u"item/completed"_s,
        QJsonObject{
            {u"threadId"_s, u"stream-thread"_s},
            {u"turnId"_s, u"stream-turn"_s},
            {u"item"_s, QJsonObject{{u"id"_s, u"stream-item"_s}, {u"type"_s, u"agentMessage"_s}, {u"text"_s, u"完整回答"_s}}}});
    handle(completedItem);
    // The same completion a second time must not call the callback again; step 4 checks this
    // through the collected list.
    handle(completedItem);
    // The turn id matches but the thread does not. Going by the turn id alone would end the
    // running turn here.
    handle(notification(u"turn/completed"_s,
                        QJsonObject{{u"threadId"_s, u"other-thread"_s},
                                    {u"turn"_s, QJsonObject{{u"id"_s, u"stream-turn"_s}, {u"status"_s, u"completed"_s}}}}));
    expect(m_completedTurns.isEmpty(), u"Codex 跨会话隔离自检失败"_s);

    // 4 Deltas and completions merge; the turn's end stores its text once.
    handle(notification(u"turn/completed"_s,
                        QJsonObject{{u"threadId"_s, u"stream-thread"_s},
                                    {u"turn"_s, QJsonObject{{u"id"_s, u"stream-turn"_s}, {u"status"_s, u"completed"_s}}}}));
    // A delta after the turn's end must neither reach the callback nor alter the stored text.
    handle(d1);
    {
        const auto it = m_completedTurns.constFind(u"stream-turn"_s);
        // Exactly two callback texts are expected: 早到 from the buffered delta, then 完整回答 from the
        // completed item. The second is the full text and not an addition to the first. The
        // foreign deltas, the repeated completion and the late delta add nothing.
        expect(*collected == QStringList{u"早到"_s, u"完整回答"_s} && it != m_completedTurns.cend() && it->succeeded &&
                   it->text == u"完整回答"_s && !m_activePartial,
               u"Codex 增量归并与完成去重自检失败"_s);
    }

    // 5 A cancelled turn leaves no callback and no thread behind.
    m_completedTurns.clear();
    // Text left from the finished turn would otherwise carry over into the next step.
    m_activeTurnOutput = CodexTurnOutput();
    m_activeTurnID = u"cancel-turn"_s;
    m_activePartial = collector;
    cancelActiveTurn(u"cancel-turn"_s, u"stream-thread"_s);
    handle(d1);
    // The collected list still has the two texts of step 4, which shows that the delta after the
    // cancellation was not passed on.
    expect(!m_activePartial && !m_activeThreadID && *collected == QStringList{u"早到"_s, u"完整回答"_s},
           u"Codex 取消回调清理自检失败"_s);

    // 6 A JSON null error is no error.
    m_isAnalyzing = false;
    m_activeThreadID = u"self-check-thread"_s;
    m_activeTurnID = u"self-check-turn"_s;
    // Sent with m_isAnalyzing off: the result has to be stored even when no analysis is marked as
    // running.
    handle(notification(
        u"item/completed"_s,
        QJsonObject{
            {u"threadId"_s, u"self-check-thread"_s},
            {u"turnId"_s, u"self-check-turn"_s},
            {u"item"_s, QJsonObject{{u"id"_s, u"self-check-item"_s}, {u"type"_s, u"agentMessage"_s}, {u"text"_s, u"ok"_s}}}}));
    handle(notification(u"turn/completed"_s, QJsonObject{{u"threadId"_s, u"self-check-thread"_s},
                                                         {u"turn"_s, QJsonObject{{u"id"_s, u"self-check-turn"_s},
                                                                                 {u"status"_s, u"completed"_s},
                                                                                 {u"error"_s, QJsonValue::Null}}}}));
    {
        const auto it = m_completedTurns.constFind(u"self-check-turn"_s);
        // A key that is present with the value null differs from a missing key in Qt's JSON, so a
        // plain test for the key would count this turn as failed.
        expect(it != m_completedTurns.cend() && it->succeeded && it->text == u"ok"_s, u"Codex 通知解析自检失败"_s);
    }

    // 7 A login result from an older epoch changes nothing.
    const QString statusBefore = m_status;
    m_activeLoginID = u"current-login"_s;
    m_activeLoginEpoch = m_accountEpoch;
    // The login was noted under the previous epoch value, so it is now one behind. The message
    // also names another login id than the active one.
    ++m_accountEpoch;
    handle(notification(u"account/login/completed"_s, QJsonObject{{u"loginId"_s, u"old-login"_s}, {u"success"_s, true}}));
    expect(m_status == statusBefore, u"Codex 登录隔离自检失败"_s);

    // The steps ran on the service's own members, so the turn state is emptied before a real
    // runtime is started on them.
    m_activeThreadID.reset();
    m_activeTurnID.reset();
    m_completedTurns.clear();
    m_activeTurnOutput = CodexTurnOutput();
    m_activePartial = nullptr;
    m_earlyTurnEvents.clear();
}

QCoro::Task<void> CodexService::runSelfCheck() { return m_lifetime.run(this, &CodexService::runSelfCheck); }

// After each wait the service may have been destroyed, so self is tested before a member is used
// again.
QCoro::Task<void> CodexService::runSelfCheck(LifetimeGuard<CodexService> self) {
    // The offline part runs first, so a failure there costs no child process.
    verifyNotificationParsing();
    co_await startIfNeeded();
    if (!self) throw CoachError(u"Codex 运行环境已关闭"_s);

    // The error is kept rather than thrown on at once, so that success and failure both pass the
    // shutdown below.
    std::exception_ptr failure;
    try {
        const QJsonObject accountParams{{u"refreshToken"_s, false}};
        const QJsonObject account = co_await request(u"account/read"_s, accountParams);
        // A missing account and a null one both mean signed out. Anything else means that the
        // private home picked up a login.
        expect(!account.contains(u"account"_s) || account.value(u"account"_s).isNull(),
               u"隔离运行时意外继承了账号，已停止自检"_s);
        if (!self) throw CoachError(u"Codex 运行环境已关闭"_s);

        const QJsonObject configParams{{u"includeLayers"_s, false}};
        const QJsonObject config = co_await request(u"config/read"_s, configParams);
        const QString configFailure = u"Codex 工具隔离配置自检失败"_s;
        const QJsonValue configValue = config.value(u"config"_s);
        expect(configValue.isObject(), configFailure);
        const QJsonValue features = configValue.toObject().value(u"features"_s);
        expect(features.isObject(), configFailure);
        // A feature has to be present and false. One that is missing reads as undefined, which is
        // no boolean, and fails the check just as true does.
        for (const QString& feature : toolFeatures()) {
            const QJsonValue v = features.toObject().value(feature);
            expect(v.isBool() && !v.toBool(), configFailure);
        }
        if (!self) throw CoachError(u"Codex 运行环境已关闭"_s);

        const QJsonObject modelParams{{u"includeHidden"_s, false}, {u"limit"_s, 1}};
        // The answer itself is not looked at. An error or a timeout throws, and that is what is
        // tested.
        co_await request(u"model/list"_s, modelParams);
    } catch (...) {
        failure = std::current_exception();
    }
    // If the service is gone there is no object left to call.
    if (self) shutdown();
    if (failure) std::rethrow_exception(failure);
}
