/*
 * Plays one question-and-answer scenario per launch against a real store and throws at the first
 * expectation that does not hold. The entry point judges the mode and endpoint, builds the store
 * over isolated settings and hands it to the scenario. A scenario typically sets a draft, requests
 * an analysis, polls the store until a condition holds and then inspects the current consultation.
 * Polling sleeps in the event loop, which lets the request proceed meanwhile. "fail" and "retry"
 * run in separate processes, so the second depends on the history the first left in the storage
 * folder.
 */
#include "checks/UpgradeSelfCheck.h"

#include "checks/SelfCheckSupport.h"

#include "base/CoachError.h"
#include "checks/DomainUpgradeSelfCheck.h"
#include "checks/IsolatedStorage.h"
#include "checks/StreamingSelfCheck.h"
#include "checks/UpgradeBackupSequence.h"
#include "model/CoachClient.h"
#include "records/ReplyPresentation.h"
#include "store/AppStore.h"
#include "store/StandardModelServices.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace UpgradeSelfCheck {
namespace {

// The dispatch in run() ends in a plain else that plays "memory", so a mode added here also needs
// its own branch there.
const QStringList kModes = {u"domain-only"_s, u"domain"_s, u"fail"_s, u"retry"_s, u"progress"_s, u"cancel"_s, u"memory"_s};

using selfcheck::expect;

// Gives nullopt both without a current consultation and for one without messages. The result is a
// copy and does not follow later changes in the store.
std::optional<ChatMessage> lastMessage(const AppStore& store) {
    const std::optional<Conversation> c = store.current();
    if (!c || c->messages.isEmpty()) return std::nullopt;
    return c->messages.last();
}

qsizetype userMessages(const Conversation& c) {
    return std::count_if(c.messages.begin(), c.messages.end(), [](const ChatMessage& m) { return m.role == MessageRole::User; });
}

// ---- the four wait conditions ----
bool answerFinished(const AppStore& s) {
    // A failed or interrupted answer keeps its generation state, so this stays false for it and
    // the wait ends in the timeout.
    if (s.isPreparingAnalysis() || s.isBusy()) return false;
    const std::optional<ChatMessage> last = lastMessage(s);
    return !last || !last->generationState;
}
bool answerFailed(const AppStore& s) { return !s.isPreparingAnalysis() && !s.isBusy() && s.error().has_value(); }
bool answerStreaming(const AppStore& s) {
    const std::optional<ChatMessage> last = lastMessage(s);
    return s.isBusy() && last && !last->text.isEmpty();
}
// Does not look at the preparing phase, so it is used only after a wait that has already seen that
// phase pass.
bool storeIdle(const AppStore& s) { return !s.isBusy(); }

// Takes a plain function pointer, so a lambda passed here cannot capture anything. The store is
// held by reference across suspensions and must outlive the wait.
QCoro::Task<void> waitFor(AppStore& store, bool (*condition)(const AppStore&)) {
    QCoro::Task<void> polling = wait([&store, condition]() { return condition(store); });
    co_await std::move(polling);
}

// Asks a question with private evidence attached and expects the request to fail, leaving the
// failed question and its attachment on disk for "retry". The store must already hold a
// consultation.
QCoro::Task<void> fail(AppStore& store, const PrivateEvidence& sentinel) {
    const QUuid first = store.conversations().first().id;
    store.editConversation(first, [&](Conversation& c) { c.pendingAttachment = sentinel; });
    store.setDraft(u"虚构问题：我们周六见面，怎么回复？"_s);
    store.requestAnalysis();
    co_await waitFor(store, answerFailed);
    const std::optional<Conversation> c = store.current();
    const std::optional<ChatMessage> last = lastMessage(store);
    expect(c && c->pendingAttachment == sentinel && last && last->generationState == GenerationState::Failed,
           u"Upgrade: failure lost attachment/state"_s);
    // A question whose save failed is never sent: only a failure with the
    // history on disk is the server's, and only that one carries into "retry".
    expect(!store.saveFailure(), u"Upgrade: failure lost attachment/state"_s);
    // Looks in the file itself, because the store's memory would not prove a save. The same
    // consultation must carry both the attachment and the Failed state; a file that cannot be
    // loaded leaves this false and fails the stage.
    bool kept = false;
    try {
        const ConversationSnapshot saved = ConversationSnapshot::load(store.historyFilePath());
        for (const Conversation& s : saved.conversations)
            if (s.id == c->id && s.pendingAttachment == sentinel && !s.messages.isEmpty() &&
                s.messages.last().generationState == GenerationState::Failed)
                kept = true;
    } catch (const std::exception&) {
    }
    expect(kept, u"Upgrade: failure lost attachment/state"_s);
}

// Sets no draft: the question saved by "fail" is the one asked again. The count of user messages
// must therefore be 1 before and after.
QCoro::Task<void> retry(AppStore& store, const PrivateEvidence& sentinel) {
    {
        const std::optional<Conversation> c = store.current();
        expect(c && c->pendingAttachment == sentinel && userMessages(*c) == 1, u"Upgrade: restart lost failed input"_s);
    }
    store.requestAnalysis();
    co_await waitFor(store, answerFinished);
    const std::optional<Conversation> c = store.current();
    expect(!store.error() && c && !c->pendingAttachment, u"Upgrade: successful retry did not release attachment"_s);
    expect(userMessages(*c) == 1, u"Upgrade: retry duplicated user question"_s);
}

QCoro::Task<void> progress(AppStore& store) {
    store.setDraft(u"虚构普通问题，请给候选。"_s);
    store.requestAnalysis();
    co_await waitFor(store, answerStreaming);
    // Written while the answer is still arriving, so the completion has a newer draft that it must
    // leave alone.
    store.setDraft(u"等待时新写的草稿"_s);
    co_await waitFor(store, storeIdle);
    expect(!store.error() && store.draft() == u"等待时新写的草稿"_s, u"Upgrade: completion overwrote next draft"_s);
    const std::optional<ChatMessage> last = lastMessage(store);
    // The fixture's answer has to yield exactly three candidates, and a completed answer carries
    // no generation state.
    expect(last && ReplyPresentation::parse(last->text, u"帮我回复"_s).candidates.size() == 3 && !last->generationState,
           u"Upgrade: completed candidates not recognized"_s);
}

QCoro::Task<void> cancel(AppStore& store, const UpgradeBackupSequence::StoreMaker& makeStore) {
    store.setDraft(u"虚构取消场景，请继续写。"_s);
    store.requestAnalysis();
    // Cancel what was seen running: a first part in and the request still
    // open. An answer that ended first is not cancelled and fails below.
    co_await waitFor(store, [](const AppStore& s) { return answerStreaming(s) || (!s.isBusy() && !s.isPreparingAnalysis()); });
    // Tested again because the wait above also ends when the answer is already over, and then
    // there is nothing to cancel.
    if (answerStreaming(store) && store.hasAnalysisTask()) store.cancelAnalysis();
    co_await waitFor(store, storeIdle);
    const std::optional<ChatMessage> last = lastMessage(store);
    expect(last && last->generationState == GenerationState::Interrupted && !last->text.isEmpty(),
           u"Upgrade: cancel lost partial answer"_s);

    // A second store over the same folder shows that the interruption was saved, and canAnalyze()
    // that the question can be asked again.
    std::unique_ptr<AppStore> reloaded = makeStore();
    const std::optional<ChatMessage> reloadedLast = lastMessage(*reloaded);
    expect(reloadedLast && reloadedLast->generationState == GenerationState::Interrupted && reloaded->canAnalyze(),
           u"Upgrade: interrupted answer not retryable after reload"_s);
}

// Expects a finished answer that suggested one memory. The suggestion must wait in pendingMemories
// until accepted by id, and must then belong to that consultation alone.
void memory(AppStore& store) {
    const std::optional<Conversation> c = store.current();
    expect(c && (!c->profile.memories || c->profile.memories->isEmpty()) && c->pendingMemories && c->pendingMemories->size() == 1,
           u"Upgrade: suggestion became fact automatically"_s);
    const std::optional<ChatMessage> last = lastMessage(store);
    expect(last && !last->text.contains(u"tdr-memory"_s), u"Upgrade: metadata displayed"_s);

    store.acceptMemory(c->pendingMemories->first().id);
    // Read again because the earlier value is a copy taken before the acceptance.
    const std::optional<Conversation> accepted = store.current();
    expect(accepted && accepted->profile.memories && accepted->profile.memories->size() == 1 && accepted->pendingMemories &&
               accepted->pendingMemories->isEmpty(),
           u"Upgrade: confirm memory failed"_s);

    store.newConversation();
    const std::optional<Conversation> fresh = store.current();
    expect(fresh && (!fresh->profile.memories || fresh->profile.memories->isEmpty()), u"Upgrade: memory crossed relationships"_s);
}

}  // namespace

// The process id keeps launches running side by side apart.
QString suiteName() { return u"com.vosko.tandril.upgrade."_s + QString::number(QCoreApplication::applicationPid()); }

QCoro::Task<void> wait(std::function<bool()> condition) {
    // The condition is tested before the first sleep, so one that already holds returns at once.
    // Otherwise 300 sleeps of 20 ms make the limit at least 6 seconds.
    for (int evaluation = 1;; ++evaluation) {
        if (condition()) co_return;
        co_await QCoro::sleepFor(20ms);
        if (evaluation == 300) throw CoachError(u"Upgrade condition timed out"_s);
    }
}

// Parameters are taken by value because the coroutine outlives the call expression, and references
// could dangle after the first suspension.
QCoro::Task<void> run(QString resources, QString mode, QString endpoint, QString root, QStringList arguments) {
    // Judged before anything is made, so a mistyped MODE or a remote
    // ENDPOINT leaves ROOT and the settings untouched.
    expect(kModes.contains(mode), u"Unknown upgrade check mode"_s);
    if (mode == u"domain-only"_s) {
        DomainUpgradeSelfCheck::run();
        co_return;
    }
    // "domain" sends nothing and only copies ENDPOINT into the configuration.
    if (mode != u"domain"_s)
        expect(CoachClient::isLoopbackHost(CoachClient::typedHost(endpoint)), u"Upgrade: endpoint must be a loopback fixture"_s);

    // Declared before the store, so it is destroyed after it.
    isolated::Suite suite(suiteName());
    // Captures copies, so every store it makes opens the same folder with the same settings and
    // arguments.
    const UpgradeBackupSequence::StoreMaker makeStore = [=, settings = suite.settings()]() {
        return selfcheck::httpFixtureStore(resources, root, settings, arguments);
    };
    std::unique_ptr<AppStore> store = makeStore();
    store->setConfiguration(ModelConfiguration{json::named<ModelProvider>(u"local fixture"_s), endpoint, u"fixture"_s});
    // Built from the same literals in every launch, since "retry" compares it with what "fail"
    // saved.
    const PrivateEvidence sentinel{u"PRIVATE_RETRY_SENTINEL"_s, 1, 0, {u"PRIVATE_RETRY_SENTINEL"_s}};

    if (mode == u"domain"_s) {
        DomainUpgradeSelfCheck::run();
        QCoro::Task<void> streaming = StreamingSelfCheck::run();
        co_await std::move(streaming);
        UpgradeBackupSequence::run(*store, makeStore);
    } else if (mode == u"fail"_s) {
        co_await fail(*store, sentinel);
    } else if (mode == u"retry"_s) {
        co_await retry(*store, sentinel);
    } else if (mode == u"progress"_s) {
        co_await progress(*store);
    } else if (mode == u"cancel"_s) {
        co_await cancel(*store, makeStore);
    } else {
        store->setDraft(u"我们已经约好周六见面。"_s);
        store->requestAnalysis();
        co_await waitFor(*store, answerFinished);
        memory(*store);
    }
}

}  // namespace UpgradeSelfCheck
