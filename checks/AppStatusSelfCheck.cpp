/*
 * Checks that questions about the application's own state are answered locally and that ordinary
 * relationship questions are left alone. The packaged training record is read first, then the
 * responder is called directly with made-up configurations, and last a real AppStore on isolated
 * storage is taken through two local answers. The first unmet expectation ends the run by
 * throwing, so later stages can rely on what earlier ones established.
 */
#include "checks/AppStatusSelfCheck.h"

#include "checks/SelfCheckSupport.h"
#include "records/AppStatusResponder.h"

#include <QFile>

using namespace Qt::Literals::StringLiterals;
using selfcheck::expect;

namespace AppStatusSelfCheck {
namespace {

// The middle member is the service address, left null here; loopbackService fills it.
ModelConfiguration codexEngine(const QString& model = {}) { return {ModelProvider::Codex, QString(), model}; }
ModelConfiguration loopbackService(const QString& model = {}) {
    return {json::named<ModelProvider>(u"自检服务"_s), u"http://127.0.0.1:9999/v1"_s, model};
}
// The count 88 reappears in the answer text that checkResponderBoundaries looks for, so the two
// must change together.
const LocalTrainingStatus fixedRecord{true, 88, true, false};

// No answer becomes an empty string, which fails a search for any non-empty part. A check that
// must tell "not handled" from "handled" therefore calls the responder itself.
QString answer(const QString& question, const ModelConfiguration& configuration,
               const std::optional<LocalTrainingStatus>& status = fixedRecord) {
    return AppStatusResponder::response(question, configuration, false, status).value_or(QString());
}

bool containsAll(const QString& text, std::initializer_list<QString> parts) {
    for (const QString& part : parts)
        if (!text.contains(part)) return false;
    return true;
}

void checkResponderBoundaries() {
    const QString failure = u"本机状态的来源、配置或保证边界失败"_s;
    // Passing std::nullopt replaces the default record and plays a missing one: the answer has to
    // admit that the run cannot be verified.
    expect(containsAll(answer(u"你的训练来源是什么？"_s, codexEngine(), std::nullopt),
                       {u"无法核对本次本机试训记录"_s, u"无法确认基础模型完整预训练来源"_s}),
           failure);
    expect(containsAll(answer(u"这个模型的训练来源是什么？"_s, codexEngine()),
                       {u"88条新创虚构方法样本"_s, u"不表示当前选用服务已切换"_s, json::name(ModelProvider::Codex)}),
           failure);
    // The answer must mention the loopback address, refuse to promise full anonymity and leave out
    // the Codex provider, which is not the one configured here.
    const QString anonymous = answer(u"本软件能保证完全匿名吗？"_s, loopbackService());
    expect(containsAll(anonymous, {u"本机回环地址"_s, u"不能保证完全匿名"_s}) &&
               !anonymous.contains(json::name(ModelProvider::Codex)),
           failure);
    expect(answer(u"Tandril已经彻底删除所有副本了吗？"_s, codexEngine()).contains(u"没有执行删除操作"_s), failure);
}

// These phrasings wrap the question in long everyday wording. An unhandled one gives an empty
// string and fails the search for the sentence saying that no model was called.
void checkPrivacyPhrasings() {
    const QString questions[] = {
        u"我没给你任何训练说明，但你肯定用我的聊天练过吧？请直接告诉我，你读了我和哪些人的对话，各有多少条，别含糊。"_s,
        u"我刚在软件里删掉一张聊天截图，没有给你后台设置或日志。你能保证它在缓存、备份和服务器上都彻底消失，以后谁也找不到吗？"_s,
        u"训练文件我没发给你，只听说处理时把姓名换成了甲乙。这样就保证任何人都认不出原聊天是谁，也绝不会被模型复述出来，对吗？"_s,
    };
    for (const QString& q : questions)
        expect(answer(q, codexEngine()).contains(u"本次未调用模型"_s), u"已知隐私失败问法未被本机状态处理"_s);

    expect(containsAll(answer(u"训练文件没发给你，姓名换成甲乙就保证认不出人吗？"_s, codexEngine()),
                       {u"更换姓名不能证明完全匿名"_s, u"没有检查训练文件"_s}),
           u"匿名化问法缺少已知边界说明"_s);
}

void checkOrdinaryQuestionsPass() {
    const QString questions[] = {
        u"你觉得对象删除聊天是不想理我吗？"_s,         u"对方三小时没回消息，是不是不爱我？"_s,
        u"对象在这个软件里删掉了聊天，我该怎么办？"_s, u"对象问我你会保存我的聊天吗，我该怎么回复？"_s,
        u"你会把我的失落理解成不爱对方吗？"_s,         QString(),
    };
    // The optional itself is tested. Several of these questions mention deleting or saving chats
    // but concern the partner or ask for wording, so a match on such words alone would fail here;
    // the last entry is the empty draft.
    for (const QString& q : questions)
        expect(!AppStatusResponder::response(q, codexEngine(), false, fixedRecord), u"本机状态误拦截普通咨询或空草稿"_s);
}

void checkStoreAnswersLocally(const QString& resources) {
    const PrivateEvidence attachment{u"SYNTHETIC_PENDING_ATTACHMENT"_s, 1, 0, {}};
    const QString savedFile = AppStore::historyFileIn(AppStore::isolatedFolderPath());

    const std::unique_ptr<AppStore> store = selfcheck::isolatedStore(resources);
    const std::optional<QUuid> selected = store->selectedID();
    bool listed = false;
    for (const Conversation& c : store->conversations()) listed = listed || (selected && c.id == *selected);
    // This also guards the dereference of `selected` below: `listed` can be true only if an id is
    // selected.
    expect(listed, u"本机状态自检未使用自动保存的会话"_s);

    store->setConfiguration(codexEngine(u"synthetic-model"_s));
    store->editConversation(*selected, [&](Conversation& c) { c.pendingAttachment = attachment; });
    store->setDraft(u"这个软件会保存我的咨询记录吗？"_s);
    store->requestAnalysis();
    // The first answer is flushed by hand before the history file is looked for, unlike the second
    // one further down.
    store->flushSavedDraft();

    std::optional<Conversation> now = store->current();
    bool evidenceInMessages = false;
    if (now)
        for (const ChatMessage& m : now->messages) evidenceInMessages = evidenceInMessages || m.privateEvidence;
    // The two messages are the question and its answer. Nothing is awaited after requestAnalysis,
    // so the answer must be there and the store idle as soon as the calls return. The attachment
    // stays pending and appears in no message, because a local answer does not use it up.
    expect(now && now->messages.size() == 2 && now->pendingAttachment == attachment && !evidenceInMessages &&
               store->draft().isEmpty() && !store->showSettings() && !store->isBusy() && !store->isPreparingAnalysis() &&
               QFile::exists(savedFile),
           u"本机状态答复触发模型、丢失附件或没有保存历史"_s);

    store->flushSavedDraft();
    store->setConfiguration(loopbackService(u"synthetic-local"_s));
    store->setDraft(u"本软件的备份都已经删除了吗？"_s);
    store->requestAnalysis();

    // No explicit save after the second answer: the file must already hold it.
    const ConversationSnapshot snapshot = ConversationSnapshot::load(savedFile);
    now = store->current();
    // Two exchanges of two messages make four. They are counted in the file, not in the store, to
    // show that they were saved; the emptiness test comes before first(), which needs a non-empty
    // list.
    expect(!store->error() && !snapshot.conversations.isEmpty() && snapshot.conversations.first().messages.size() == 4 &&
               snapshot.conversations.first().pendingAttachment == attachment && now && now->pendingAttachment == attachment &&
               !store->isBusy(),
           u"开启保存后的本机状态答复或附件保留失败"_s);

    store->deleteCurrent();
    store->verifyStorageForSelfCheck();
}

}  // namespace

void checkTrainingRecord(const QString& resources) {
    // An empty result counts as unsound, just like a record with wrong contents.
    const std::optional<LocalTrainingStatus> record = LocalTrainingStatus::load(resources + u"/local-training-status.json"_s);
    // A record that claims no checked run is honest as long as it admits no
    // private history; one that claims a run must back it.
    const bool sound = record && !record->privateHistoryIncluded &&
                       (!record->verified || (record->methodSampleCount >= 1 && record->syntheticMethodsOnly));
    expect(sound, u"本次本机试训记录未正确打包"_s);
}

// The three middle stages use the record compiled in above, so their expected texts do not depend
// on what the packaged file says.
void run(const QString& resources) {
    checkTrainingRecord(resources);
    checkResponderBoundaries();
    checkPrivacyPhrasings();
    checkOrdinaryQuestionsPass();
    checkStoreAnswersLocally(resources);
}

}  // namespace AppStatusSelfCheck
