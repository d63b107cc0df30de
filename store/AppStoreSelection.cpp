// The list of consultations: new, demo, selection with the per-consultation
// draft, deletion (written before it is shown) and the clipboard.

#include "store/AppStore.h"

using namespace Qt::Literals::StringLiterals;

namespace {

const QString demoName = u"林夏"_s;

Conversation makeDemo() {
    Conversation c;
    c.isDemo = true;
    c.profile.alias = demoName + u" · 示例";
    c.profile.stage = u"暧昧与推进"_s;
    c.profile.goal = u"安排见面"_s;
    c.profile.background = u"虚构示例：认识两个月，平时会分享生活。上次见面后，对方说最近忙，未确定下一次见面。"_s;
    c.profile.selfDescription = u"希望进一步了解，也担心自己投入太多。"_s;
    c.profile.otherDescription = u"有回应，是否愿意安排具体见面仍未知。"_s;
    c.profile.speakerMapping = u"以下“我”是用户，“"_s + demoName + u"”是对方。";

    ChatMessage question;
    question.role = MessageRole::User;
    question.text = u"我：这周六一起吃饭吗？\n"_s + demoName + u"：最近有点忙，等空下来吧。\n\n我应该再问一次，还是先等等？";
    ChatMessage answer;
    answer.role = MessageRole::Assistant;
    answer.references = {u"关系投入失衡：互惠判断、降级投入与退出决策"_s};
    answer.text =
        u"## 可以这样回\n\n好，你先忙。等你方便的时候，我们再约个都轻松的时间。\n\n## 先看事实\n\n"
        u"你提出了具体邀约；对方说忙，但还没有给出替代时间。一次含糊回应，不能证明对方拒绝了关系，也不能证明对方一定有兴趣。"
        u"\n\n## 我的判断\n\n这次先收住追问，把安排下一次见面的空间留给对方。接下来留意对方是否主动联系、提出可行时间，"
        u"而不是只看回复快慢。\n\n## 下一步\n\n有新的自然话题时可以正常交流。若几次具体邀约都被推开，也没有替代安排，"
        u"就降低投入，把时间留给更互惠的关系。明确表示不想发展时，停止推进。\n\n*这是内置虚构示例，未调用 AI 模型。*"_s;
    c.messages = {question, answer};
    return c;
}

}  // namespace

void AppStore::newConversation() {
    Conversation c;
    insertConversation(0, c);
    const quint64 writes = m_history.writes();
    select(c.id);
    // Selecting it wrote it already, unless its empty draft needed no write.
    if (m_history.writes() == writes) save();
}

void AppStore::loadDemo() {
    Conversation c = makeDemo();
    insertConversation(0, c);
    select(c.id);
    setNotice(u"已打开虚构示例。开始自己的分析，请点“新建关系”。"_s);
}

void AppStore::select(const QUuid& id) {
    const bool firstScreen = !historyComplete();
    completeHistory();  // another relationship's messages may not be in yet
    // A row of the first screen that its rest did not keep (unreadable, or
    // the file rewritten between the two reads): the selection stands.
    if (firstScreen && indexOf(id) < 0) return;
    cancelPreparation();
    if (m_selectedID && indexOf(*m_selectedID) >= 0) m_drafts[*m_selectedID] = m_draft;
    setSelectedID(id);
    QString restored;
    if (auto it = m_drafts.constFind(id); it != m_drafts.constEnd())
        restored = *it;
    else if (const Conversation* c = find(id); c && c->savedDraft)
        restored = *c->savedDraft;
    setDraft(hidingArchiveExcerpts(restored));
    setNavigation(u"conversation"_s);
}

void AppStore::deleteCurrent() {
    completeHistory();
    if (m_isBusy || !m_selectedID) return;
    const QUuid deleted = *m_selectedID;
    QList<Conversation> remaining;
    remaining.reserve(m_conversations.size());
    for (const Conversation& c : m_conversations)
        if (c.id != deleted) remaining.append(c);
    if (remaining.isEmpty()) remaining.resize(1);  // one new consultation
    // The file first: a failed write must not lose the consultation.
    if (!writeSnapshot(remaining, remaining.first().id)) return;
    m_conversations = remaining;
    for (const Conversation& c : m_conversations) m_history.track(c.id);
    m_history.forget(deleted);
    Q_EMIT conversationsChanged();
    m_drafts.remove(deleted);
    select(m_conversations.first().id);
    setNotice(u"该关系档案与会话已删除。此前导出的文件和恢复前备份需自行删除。"_s);
}

void AppStore::copy(const QString& text) {
    m_services.clipboard->setText(text);
    setNotice(u"已复制，可自行粘贴发送。"_s);
}
