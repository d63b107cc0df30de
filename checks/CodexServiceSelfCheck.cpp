/*
 * Checks a CodexService in two passes. The first feeds made-up notifications to the transport's
 * handler, setting and reading the service's turn and login state through CodexServiceProbe. The
 * second starts the runtime in a fresh private folder and asks it three questions. An error from
 * either pass is held until the runtime has stopped and the folder has been removed, and is then
 * rethrown.
 */
#include "checks/CodexServiceSelfCheck.h"

#include "base/CoachError.h"
#include "base/PrivateFolders.h"
#include "model/CodexServiceProbe.h"

#include <QDir>
#include <QUuid>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace CodexServiceSelfCheck {

namespace {

QJsonObject notification(QStringView method, const QJsonObject& params) {
    return QJsonObject{{u"method"_s, method.toString()}, {u"params"_s, params}};
}

// The features that must read as switched off in the runtime's configuration; the list is built
// once, at the first call.
const QStringList& toolFeatures() {
    static const QStringList features{u"shell_tool"_s, u"unified_exec"_s, u"code_mode_host"_s,
                                      u"apps"_s,       u"plugins"_s,      u"hooks"_s};
    return features;
}

void expect(bool condition, const QString& failure) {
    if (!condition) throw CoachError(failure);
}

// Three questions to the freshly started runtime; it is stopped on every path.
QCoro::Task<void> askRuntime(CodexTransport& runtime) {
    co_await runtime.startIfNeeded();
    // The exception is parked so that one shutdown call serves success and failure alike before
    // the caller sees the error.
    std::exception_ptr failure;
    try {
        // Asked first: an account here would mean that the throw-away folder did not isolate the
        // runtime, so the other requests are not made.
        const QJsonObject account = co_await runtime.request(codex::accountRead());
        expect(codex::hasNoAccount(account), u"隔离运行时意外继承了账号，已停止自检"_s);
        const QJsonObject config = co_await runtime.request(codex::configRead());
        expect(codex::featuresOff(config, toolFeatures()), u"Codex 工具隔离配置自检失败"_s);
        // The reply's content is ignored; it is enough that the request completes.
        co_await runtime.request(codex::modelList(1));
    } catch (...) {
        failure = std::current_exception();
    }
    runtime.shutdown();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// The numbered steps share one service and must run in this order, since each starts from the
// state and the collected texts the previous ones left. The thread, turn and buffer state is
// cleared at the end when all of them pass.
void verifyNotificationParsing(CodexService& s) {
    using P = CodexServiceProbe;
    // This same delta is delivered in steps 2, 4 and 5: before the turn id is known, after the
    // turn has ended and after a cancellation. It may have an effect in the first case alone.
    const QJsonObject d1 = notification(codex::notification::agentMessageDelta, QJsonObject{{u"threadId"_s, u"stream-thread"_s},
                                                                                            {u"turnId"_s, u"stream-turn"_s},
                                                                                            {u"itemId"_s, u"stream-item"_s},
                                                                                            {u"delta"_s, u"早到"_s}});

    // 1 Final answer replaces commentary and the item's own deltas.
    {
        CodexTurnOutput output;
        output.append(u"过程"_s, u"commentary"_s);
        output.complete(QJsonObject{
            {u"id"_s, u"commentary"_s}, {u"type"_s, u"agentMessage"_s}, {u"text"_s, u"过程"_s}, {u"phase"_s, u"commentary"_s}});
        output.append(u"答"_s, u"final"_s);
        // The delta made this item 答 and its completion carries the whole 答案. Appending instead of
        // replacing would give 答答案.
        output.complete(QJsonObject{
            {u"id"_s, u"final"_s}, {u"type"_s, u"agentMessage"_s}, {u"text"_s, u"答案"_s}, {u"phase"_s, u"final_answer"_s}});
        // A delta for an item that is already complete must be dropped, so the text stays 答案.
        output.append(u"迟到重复"_s, u"final"_s);
        expect(output.text() == u"答案"_s, u"Codex 最终答案替换自检失败"_s);
    }

    // 2 Events before the turn id is known are buffered, not shown.
    auto collected = std::make_shared<QStringList>();
    // The handler shares ownership of the list because the service stores it; if an expectation
    // throws, the handler may stay there after this function has been left.
    const PartialHandler collector = [collected](const QString& t) { collected->append(t); };
    // A thread is active but no turn id is set yet, which is the state between asking for a turn
    // and learning its id.
    P::activeThreadID(s) = u"stream-thread"_s;
    P::isAnalyzing(s) = true;
    P::activePartial(s) = collector;
    s.transport().handle(d1);
    expect(P::earlyTurnEvents(s).size() == 1 && collected->isEmpty(), u"Codex 早到事件缓冲自检失败"_s);

    // 3 Other threads and turns reach nothing.
    P::activeTurnID(s) = u"stream-turn"_s;
    // std::exchange empties the buffer before the replay, so the loop runs over its own list while
    // the handler is free to touch the buffer. With the turn id now set, the delta is accepted and
    // 早到 reaches the collector.
    for (const auto& event : std::exchange(P::earlyTurnEvents(s), {}))
        s.transport().handle(notification(event.first, event.second));
    s.transport().handle(notification(codex::notification::agentMessageDelta, QJsonObject{{u"threadId"_s, u"other-thread"_s},
                                                                                          {u"turnId"_s, u"stream-turn"_s},
                                                                                          {u"itemId"_s, u"stream-item"_s},
                                                                                          {u"delta"_s, u"错误"_s}}));
    // The previous delta has a foreign thread and the right turn, this one the reverse. A handler
    // comparing just one of the ids would let 错误 into the collected texts, which step 4 compares
    // exactly.
    s.transport().handle(notification(codex::notification::agentMessageDelta, QJsonObject{{u"threadId"_s, u"stream-thread"_s},
                                                                                          {u"turnId"_s, u"other-turn"_s},
                                                                                          {u"itemId"_s, u"stream-item"_s},
                                                                                          {u"delta"_s, u"错误"_s}}));
    const QJsonObject completedItem = notification(
        codex::notification::itemCompleted,
        QJsonObject{
            {u"threadId"_s, u"stream-thread"_s},
            {u"turnId"_s, u"stream-turn"_s},
            {u"item"_s, QJsonObject{{u"id"_s, u"stream-item"_s}, {u"type"_s, u"agentMessage"_s}, {u"text"_s, u"完整回答"_s}}}});
    // Delivered twice on purpose: the repeat must not call the handler again, as step 4 allows
    // just one 完整回答.
    s.transport().handle(completedItem);
    s.transport().handle(completedItem);
    // The turn id is the active one but the thread is foreign, so nothing may be filed under
    // completed turns.
    s.transport().handle(
        notification(codex::notification::turnCompleted,
                     QJsonObject{{u"threadId"_s, u"other-thread"_s},
                                 {u"turn"_s, QJsonObject{{u"id"_s, u"stream-turn"_s}, {u"status"_s, u"completed"_s}}}}));
    expect(P::completedTurns(s).isEmpty(), u"Codex 跨会话隔离自检失败"_s);

    // 4 Deltas and completions merge; the turn's end stores its text once.
    s.transport().handle(
        notification(codex::notification::turnCompleted,
                     QJsonObject{{u"threadId"_s, u"stream-thread"_s},
                                 {u"turn"_s, QJsonObject{{u"id"_s, u"stream-turn"_s}, {u"status"_s, u"completed"_s}}}}));
    // The turn is over, so this late delta must neither reach the collector nor alter the stored
    // text.
    s.transport().handle(d1);
    {
        const auto it = P::completedTurns(s).constFind(u"stream-turn"_s);
        // Exactly two calls are expected, 早到 from the replayed delta and 完整回答 from the first
        // completion. The iterator is compared with cend() before it is dereferenced.
        expect(*collected == QStringList{u"早到"_s, u"完整回答"_s} && it != P::completedTurns(s).cend() && it->succeeded &&
                   it->text == u"完整回答"_s && !P::activePartial(s),
               u"Codex 增量归并与完成去重自检失败"_s);
    }

    // 5 A cancelled turn leaves no callback and no thread behind.
    P::completedTurns(s).clear();
    P::activeTurnOutput(s) = CodexTurnOutput();
    P::activeTurnID(s) = u"cancel-turn"_s;
    P::activePartial(s) = collector;
    P::cancelActiveTurn(s, u"cancel-turn"_s, u"stream-thread"_s);
    // With handler and thread gone, the delta has nowhere to go and the collected texts stay as
    // they were after step 4.
    s.transport().handle(d1);
    expect(!P::activePartial(s) && !P::activeThreadID(s) && *collected == QStringList{u"早到"_s, u"完整回答"_s},
           u"Codex 取消回调清理自检失败"_s);

    // 6 A JSON null error is no error.
    P::isAnalyzing(s) = false;
    // Step 5 has just shown that cancelling clears the thread id, so a new thread and turn are put
    // in place by hand.
    P::activeThreadID(s) = u"self-check-thread"_s;
    P::activeTurnID(s) = u"self-check-turn"_s;
    s.transport().handle(notification(
        codex::notification::itemCompleted,
        QJsonObject{
            {u"threadId"_s, u"self-check-thread"_s},
            {u"turnId"_s, u"self-check-turn"_s},
            {u"item"_s, QJsonObject{{u"id"_s, u"self-check-item"_s}, {u"type"_s, u"agentMessage"_s}, {u"text"_s, u"ok"_s}}}}));
    // The error key is present with a null value. Testing for the key alone would count this
    // finished turn as failed.
    s.transport().handle(
        notification(codex::notification::turnCompleted, QJsonObject{{u"threadId"_s, u"self-check-thread"_s},
                                                                     {u"turn"_s, QJsonObject{{u"id"_s, u"self-check-turn"_s},
                                                                                             {u"status"_s, u"completed"_s},
                                                                                             {u"error"_s, QJsonValue::Null}}}}));
    {
        const auto it = P::completedTurns(s).constFind(u"self-check-turn"_s);
        expect(it != P::completedTurns(s).cend() && it->succeeded && it->text == u"ok"_s, u"Codex 通知解析自检失败"_s);
    }

    // 7 A login result from an older epoch changes nothing.
    const QString statusBefore = s.account().status();
    P::activeLoginID(s) = u"current-login"_s;
    // The login is noted under the present epoch and the epoch then moves on. The result that
    // follows is stale twice over, by its id and by its epoch, and although it reports success the
    // account status must not move.
    P::activeLoginEpoch(s) = P::accountEpoch(s);
    ++P::accountEpoch(s);
    s.transport().handle(
        notification(codex::notification::loginCompleted, QJsonObject{{u"loginId"_s, u"old-login"_s}, {u"success"_s, true}}));
    expect(s.account().status() == statusBefore, u"Codex 登录隔离自检失败"_s);

    // Leaves no made-up turn, handler or buffered event behind, since run() goes on to start the
    // real runtime on the same service.
    P::activeThreadID(s).reset();
    P::activeTurnID(s).reset();
    P::completedTurns(s).clear();
    P::activeTurnOutput(s) = CodexTurnOutput();
    P::activePartial(s) = nullptr;
    P::earlyTurnEvents(s).clear();
}

QCoro::Task<void> run() {
    const QString folder = QDir::tempPath() + u"/tandril-codex-self-check-"_s + json::uuidText(QUuid::createUuid());
    // Refuse turns an existing folder into an error instead of reusing it. That matters because
    // the whole tree is deleted at the end.
    storage::makePrivateFolder(folder, storage::ExistingFolder::Refuse);

    auto service = std::make_unique<CodexService>(folder);
    // C++ does not allow co_await inside a catch handler, so the exception is kept here until the
    // waiting and the clean-up are done.
    std::exception_ptr failure;
    try {
        // Tested inside the try block so that a missing runtime takes the same clean-up path. The
        // offline pass is skipped in that case too.
        if (!CodexTransport::runtimeAvailable()) throw CoachError(u"未找到 Codex 运行环境"_s);
        verifyNotificationParsing(*service);
        co_await askRuntime(service->transport());
    } catch (...) {
        failure = std::current_exception();
    }
    // The runtime may still be writing its own files there while it stops.
    co_await service->transport().waitUntilStopped();
    // The service goes before the folder it was given, so its destructor does not run against a
    // deleted tree.
    service.reset();
    storage::removeTreeQuietly(folder);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace CodexServiceSelfCheck
