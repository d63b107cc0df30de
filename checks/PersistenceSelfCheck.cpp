/*
 * Checks one phase per launch on a shared history file, which alone carries state from one launch
 * to the next. seed leaves two consultations, restore deletes one, failure blocks a write and then
 * deletes the other, and empty expects a blank consultation before it damages the file. The phases
 * must therefore run in that order on the same root. The settings suite belongs to a single launch
 * and is gone when run returns, while the stores go back to the caller still open.
 */
#include "checks/PersistenceSelfCheck.h"

#include "base/CoachError.h"
#include "checks/AppStatusSelfCheck.h"
#include "checks/SelfCheckSupport.h"
#include "checks/UsabilitySelfCheck.h"
#include "store/StorageFiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QStandardPaths>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>

using namespace Qt::Literals::StringLiterals;
using selfcheck::expect;

namespace PersistenceSelfCheck {
namespace {

// These texts are written in one launch and compared in a later one, so they must stay the same
// across a whole sequence of phases.
const QString oldAlias = u"虚构旧关系"_s;
const QString newAlias = u"虚构新关系"_s;
const QString oldDraft = u"虚构旧草稿"_s;
const QString newDraft = u"虚构新草稿"_s;
const QString lastKeystroke = u"最后一笔，不等待延迟保存"_s;
const QString draftDuringFailure = u"失败时留在内存的草稿"_s;
const QByteArray corruptHistory = "invalid history";
const QByteArray configSentinel = "CONFIG_SENTINEL";

// The process id keeps two checks running at once apart: process 4321 gets a file ending in
// "persistence.4321.conf".
QString suitePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           u"/Tandril/com.vosko.tandril.persistence."_s + QString::number(QCoreApplication::applicationPid()) + u".conf"_s;
}

// A settings suite of this launch only, removed on every way out, while the
// stores that share its settings object stay open: cleared and synced, it
// has nothing left for them to write back.
class Suite {
public:
    Suite() : m_path(suitePath()), m_settings(std::make_shared<QSettings>(m_path, QSettings::IniFormat)) {
        // Process ids are reused, so a file left by an earlier run could hold old values under
        // this name.
        m_settings->clear();
        // The phases expect the history on disk even though this key is false.
        m_settings->setValue(u"saveHistory"_s, false);
        // Raw bytes that are no JSON: the store must leave them alone.
        m_settings->setValue(u"modelConfiguration"_s, configSentinel);
        m_settings->sync();
        // QSettings reports only a coarse status and no errno, so a general I/O error stands in
        // for the cause.
        if (m_settings->status() != QSettings::NoError) throw FileError(EIO, m_path);
    }
    ~Suite() {
        m_settings->clear();
        m_settings->sync();
        QFile::remove(m_path);
    }
    Suite(const Suite&) = delete;
    Suite& operator=(const Suite&) = delete;

    const std::shared_ptr<QSettings>& settings() const { return m_settings; }

    // What the file holds now, read afresh.
    bool keepsSentinel() const {
        // Pushes out changes the store made through the shared object, so that the file reflects
        // them before it is read.
        m_settings->sync();
        const QVariant stored = QSettings(m_path, QSettings::IniFormat).value(u"modelConfiguration"_s);
        // The type is compared as well because a string would also convert to these bytes. A value
        // stored again as text counts as changed.
        return stored.typeId() == QMetaType::QByteArray && stored.toByteArray() == configSentinel;
    }

private:
    QString m_path;
    std::shared_ptr<QSettings> m_settings;
};

// Clears the immutable flag when the phase ends, however it ends.
class ImmutableGuard {
public:
    // If the flag cannot be set, the constructor throws and the destructor does not run, so
    // nothing is cleared that was not set.
    explicit ImmutableGuard(QString path) : m_path(std::move(path)) { selfcheck::setImmutable(m_path, true); }
    ~ImmutableGuard() {
        // A destructor must not let an exception out, so a refusal is swallowed here. Callers that
        // depend on the flag being gone use release().
        if (!m_released) try {
                selfcheck::setImmutable(m_path, false);
            } catch (const std::exception&) {
            }
    }
    // Clears the flag now; a refusal is thrown.
    void release() {
        // The mark is set only after the flag was cleared, so if this throws, the destructor tries
        // once more.
        selfcheck::setImmutable(m_path, false);
        m_released = true;
    }
    ImmutableGuard(const ImmutableGuard&) = delete;
    ImmutableGuard& operator=(const ImmutableGuard&) = delete;

private:
    QString m_path;
    bool m_released = false;
};

ChatMessage message(MessageRole role, const QString& text) {
    ChatMessage m;
    m.role = role;
    m.text = text;
    return m;
}

void writeSeed(const QString& root, const QString& history) {
    storage::makePrivateFolder(root);
    Conversation old;
    old.profile.alias = oldAlias;
    old.messages = {message(MessageRole::User, u"虚构旧问题"_s), message(MessageRole::Assistant, u"虚构旧回答"_s)};
    old.savedDraft = oldDraft;
    // The old file format: a bare list, no snapshot object.
    const QByteArray bytes = QJsonDocument(QJsonArray{json::toJson(old)}).toJson(QJsonDocument::Compact);
    storage::PosixFileWriter().writeAtomically(history, bytes, 0600);
}

QStringList messageTexts(const Conversation& c) {
    QStringList texts;
    for (const ChatMessage& m : c.messages) texts.append(m.text);
    return texts;
}

void seed(AppStore& store) {
    const std::optional<Conversation> restored = store.current();
    expect(restored && restored->messages.size() == 2 && store.draft() == oldDraft, u"旧格式没有恢复"_s);

    const QUuid old = restored->id;
    store.newConversation();
    store.profileBinding(ProfileField::Alias).set(newAlias);
    // The new consultation is the selected one at this point. Its id is taken now because the edit
    // below addresses it by id.
    const QUuid fresh = *store.selectedID();
    store.editConversation(fresh, [](Conversation& c) {
        c.messages = {message(MessageRole::User, u"虚构新问题"_s), message(MessageRole::Assistant, u"虚构模型回答"_s)};
    });
    store.setDraft(newDraft);
    // Switching back must leave newDraft with the new consultation. The restore phase looks for it
    // there and for lastKeystroke in the old one.
    store.select(old);
    // The launcher ends the process right after this: no explicit save follows.
    store.setDraft(lastKeystroke);
}

void restore(AppStore& store, const QString& history) {
    const QList<Conversation>& all = store.conversations();
    const Conversation* fresh = nullptr;
    // The id was created in another launch and is unknown here, so the alias identifies the
    // consultation.
    for (const Conversation& c : all)
        if (c.profile.alias == newAlias) {
            fresh = &c;
            break;
        }
    const std::optional<Conversation> now = store.current();
    expect(all.size() == 2 && now && now->profile.alias == oldAlias && store.draft() == lastKeystroke && fresh &&
               messageTexts(*fresh) == QStringList{u"虚构新问题"_s, u"虚构模型回答"_s} && fresh->savedDraft == newDraft,
           u"进程结束后的消息、草稿或选择恢复失败"_s);
    // Copied before the deletion, because fresh points into the store's own list, which
    // deleteCurrent changes.
    const QUuid freshID = fresh->id;

    expect(selfcheck::permissionBits(history) == 0600, u"文件权限失败"_s);

    store.deleteCurrent();
    const std::optional<Conversation> after = store.current();
    // Deleting the selected consultation must move the selection to the remaining one and bring up
    // that one's own draft.
    expect(!store.error() && after && after->id == freshID && store.draft() == newDraft, u"删除或切换草稿失败"_s);
}

void failure(AppStore& store, const Suite& suite, const QString& resources, const QString& root, const QString& history,
             const std::shared_ptr<storage::FileWriter>& writer, OpenStores& open) {
    const std::optional<Conversation> now = store.current();
    expect(store.conversations().size() == 1 && now && now->profile.alias == newAlias, u"删除后重启恢复失败"_s);

    const QByteArray before = selfcheck::readFile(history);
    ImmutableGuard locked(history);

    // The save fails while the file is immutable. The store must report that, leave the bytes on
    // disk as they were and keep the new draft in memory.
    store.setDraft(draftDuringFailure);
    expect(store.error() && selfcheck::readFile(history) == before && store.draft() == draftDuringFailure,
           u"写入失败覆盖了旧文件或丢了内存草稿"_s);

    store.deleteCurrent();
    expect(store.conversations().size() == 1, u"删除失败未回滚"_s);

    // Cleared explicitly so that a refusal is reported here, because the flush below needs a
    // writable file.
    locked.release();
    store.flushSavedDraft();

    // The second store reads from disk, so equal drafts show that the flush reached the file. The
    // list holds pointers, so adding one does not move the first store that the reference names.
    AppStore& second = *open.emplace_back(selfcheck::storeOn(resources, root, suite.settings(), writer));
    expect(second.draft() == store.draft(), u"存储恢复后重试未成功"_s);
    // Deletes the last consultation through the second store, which is the state the empty phase
    // starts from.
    second.deleteCurrent();
}

void empty(AppStore& store, const Suite& suite, const QString& resources, const QString& root, const QString& history,
           const std::shared_ptr<storage::FileWriter>& writer, OpenStores& open) {
    const std::optional<Conversation> now = store.current();
    // With the last consultation deleted, a restart must show one blank consultation and not bring
    // back the old records.
    expect(store.conversations().size() == 1 && now && now->messages.isEmpty() && store.draft().isEmpty(),
           u"删除最后关系后旧记录重新出现"_s);

    selfcheck::overwriteFile(history, corruptHistory);
    // The file must survive because the store refused to write, not because
    // the folder refused it (immutable, read-only).
    selfcheck::requireWritableFolder(root);
    // Opened after the damage, so this store meets the invalid bytes while loading. The edit below
    // then gives it a reason to save, which it must refuse.
    AppStore& second = *open.emplace_back(selfcheck::storeOn(resources, root, suite.settings(), writer));
    second.setDraft(u"不得覆盖损坏历史"_s);
    expect(second.error() && selfcheck::readFile(history) == corruptHistory, u"损坏文件被空会话覆盖"_s);
}

}  // namespace

OpenStores run(const QString& resources, const QString& phase, const QString& root,
               const std::shared_ptr<storage::FileWriter>& writer) {
    OpenStores open;
    // These checks need neither the root folder nor the settings suite, so they return before
    // either is touched.
    if (phase == u"routes") {
        UsabilitySelfCheck::run(resources);
        AppStatusSelfCheck::run(resources);
        return open;
    }

    const Suite suite;
    const QString history = AppStore::historyFileIn(root);
    // The file must exist before the store opens, because seed expects the store to have loaded
    // it.
    if (phase == u"seed") writeSeed(root, history);

    AppStore& store = *open.emplace_back(selfcheck::storeOn(resources, root, suite.settings(), writer));
    // Checked right after opening, so loading alone must leave the undecodable configuration in
    // place.
    expect(suite.keepsSentinel(), u"模型配置被改写"_s);

    if (phase == u"seed")
        seed(store);
    else if (phase == u"restore")
        restore(store, history);
    else if (phase == u"failure")
        failure(store, suite, resources, root, history, writer, open);
    else if (phase == u"empty")
        empty(store, suite, resources, root, history, writer, open);
    else
        throw CoachError(u"未知检查阶段"_s);
    return open;
}

}  // namespace PersistenceSelfCheck
