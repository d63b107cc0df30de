#include "checks/UsabilitySelfCheck.h"

#include "base/CoachError.h"
#include "base/TextRules.h"
#include "checks/SelfCheckSupport.h"
#include "records/Records.h"

#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;
using selfcheck::expect;

namespace UsabilitySelfCheck {
namespace {

QString secret() { return QString::fromUtf16(sentinel); }

ChatMessage userMessage(const QString& text) {
    ChatMessage m;
    m.role = MessageRole::User;
    m.text = text;
    return m;
}

Conversation consultation(const QList<ChatMessage>& messages, const QString& savedDraft) {
    Conversation c;
    c.messages = messages;
    c.savedDraft = savedDraft;
    return c;
}

}  // namespace

void run(const QString& resources) {
    ChatMessage withEvidence = userMessage(u"测试问题"_s);
    withEvidence.privateEvidence = PrivateEvidence{secret(), 1, 1, {secret()}};
    const ChatMessage closedLegacy = userMessage(u"问题\n【本机聊天资料节选：名字】\n"_s + secret() + u"\n【节选结束】"_s);
    const ChatMessage openLegacy = userMessage(u"【本机聊天资料节选："_s + secret());
    const Conversation first = consultation({withEvidence}, u"第一份草稿"_s);
    const Conversation second = consultation({}, u"另一份尚未打开的草稿"_s);

    // 1. What is shown of a message and of an answer quoting the material.
    const QString quoted = withEvidence.privateEvidence->protectingDisplay(u"引用："_s + secret(), withEvidence.text);
    expect(!withEvidence.visibleText().contains(secret()) && !quoted.contains(secret()), u"私密参考显示或发送边界失败"_s);

    // 2. Excerpt blocks of old messages, closed or running to the end.
    expect(!closedLegacy.visibleText().contains(secret()) && !openLegacy.visibleText().contains(secret()), u"遗留原文隐藏失败"_s);

    // 3. The export and the stored form.
    const QByteArray stored = QJsonDocument(json::toJson(first.storageCopy())).toJson();
    expect(!markdown(first).contains(secret()) && !QString::fromUtf8(stored).contains(secret()), u"导出或存储泄露了后台原文"_s);

    // 4. A real save on isolated storage.
    const std::unique_ptr<AppStore> store = selfcheck::isolatedStore(resources);
    store->setConversations({first, second});
    store->select(first.id);
    store->flushSavedDraft();
    expect(!store->error(), u"隔离历史保存失败"_s);

    // 5. The bytes that reached the disk.
    const QByteArray saved = selfcheck::readFile(AppStore::historyFileIn(AppStore::isolatedFolderPath()));
    const std::optional<QString> savedText = text::decodeUtf8(saved);
    if (!savedText) throw DecodingError(DecodingError::Kind::Corrupted, u"conversations.json"_s);
    expect(!savedText->contains(secret()), u"实际保存文件泄露后台原文"_s);

    // 6. Deleting one consultation keeps the other's draft.
    store->deleteCurrent();
    expect(store->draft() == second.savedDraft, u"删除当前咨询清空了另一份草稿"_s);

    // 7. Back to one empty consultation, then the isolated storage goes.
    store->deleteCurrent();
    store->verifyStorageForSelfCheck();
}

}  // namespace UsabilitySelfCheck
