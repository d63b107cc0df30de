// Full backup of every saved consultation, and its two-step restore.

#include "store/AppStore.h"

#include "base/CoachError.h"
#include "records/SnapshotReader.h"

#include <QFile>
#include <QSet>

#include <sys/stat.h>
#include <cerrno>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 backupByteLimit = 52428800;  // 50 MiB

}  // namespace

QByteArray AppStore::backupData() {
    if (Conversation* c = currentEntry()) {
        c->savedDraft = m_draft;
        touched(c->id, Part::Draft);
    }
    ConversationSnapshot snapshot;
    for (const Conversation& c : m_conversations)
        if (!c.isDemo) snapshot.conversations.append(c.storageCopy());
    snapshot.selectedID = m_selectedID;
    return snapshot.encode();
}

void AppStore::writeBackup(const QByteArray& bytes, const QString& path) {
    m_services.writer->writeAtomically(path, bytes, 0600);
}

void AppStore::exportBackup() {
    if (!m_services.panels) return;
    const std::optional<QString> destination = m_services.panels->chooseToSave(
        SavePanelRequest{u"包含全部咨询、草稿、口吻、记忆和待发文字附件。不含账号密钥或原始聊天资料库，请妥善保管。"_s,
                         {FileKind::Json},
                         u"Tandril-完整备份.json"_s});
    if (!destination || destination->isEmpty()) return;
    try {
        writeBackup(backupData(), *destination);
    } catch (const std::exception& e) {
        setError(u"备份失败。"_s + describe(e));
        return;
    }
    setNotice(u"完整备份已导出。"_s);
}

void AppStore::prepareRestoreBackup() {
    if (!m_services.panels) return;
    const QList<QString> paths = m_services.panels->chooseToOpen(
        OpenPanelRequest{u"选择Tandril完整备份。核对记录数量后才会替换现有咨询。"_s, {FileKind::Json}, false, false});
    if (paths.isEmpty() || paths.first().isEmpty()) return;
    try {
        const std::optional<qint64> size = storage::fileSize(paths.first());
        if (size && *size > backupByteLimit) throw CoachError(u"备份超过50MB。"_s);
        // At most one byte over the limit is read; staging refuses such bytes.
        stageRestoreBackup(storage::readCapped(paths.first(), backupByteLimit));
    } catch (const std::exception& e) {
        setError(u"无法恢复备份："_s + describe(e));
    }
}

void AppStore::stageRestoreBackup(const QByteArray& bytes) {
    if (m_isBusy || m_isPreparingAnalysis || m_isReading) throw CoachError(u"请等待当前操作结束后恢复备份。"_s);
    if (bytes.size() > backupByteLimit) throw CoachError(u"备份超过50MB，请保留文件并联系支持。"_s);
    // Read by the history's own strict reader; the snapshot object only: the
    // bare list of old history files is no backup.
    const ConversationSnapshot snapshot = json::readSnapshot(bytes, false);
    if (snapshot.version != 1) throw CoachError(u"此版本无法读取该备份格式。"_s);

    const QString invalid = u"备份含重复标识或无效记录，当前数据未改变。"_s;
    QSet<QUuid> conversationIDs;
    QSet<QUuid> messageIDs;
    qsizetype messages = 0;
    for (const Conversation& c : snapshot.conversations) {
        if (conversationIDs.contains(c.id)) throw CoachError(invalid);
        conversationIDs.insert(c.id);
        for (const ChatMessage& m : c.messages) {
            if (messageIDs.contains(m.id)) throw CoachError(invalid);
            messageIDs.insert(m.id);
        }
        messages += c.messages.size();
    }
    for (const Conversation& c : snapshot.conversations) {
        if (c.isDemo) throw CoachError(invalid);
        for (const ChatMessage& m : c.messages)
            if (m.role != MessageRole::User && m.role != MessageRole::Assistant) throw CoachError(invalid);
    }

    m_pendingRestore = snapshot;
    setRestoreSummary(
        u"将恢复"_s + QString::number(snapshot.conversations.size()) + u"个关系、" + QString::number(messages) +
        u"条消息及其中的草稿、口吻和记忆。现有咨询将先备份到本机 Backups 文件夹，再由选中的备份替换。账号与模型设置不变。");
    setShowRestoreConfirmation(true);
}

void AppStore::cancelRestoreBackup() {
    m_pendingRestore.reset();
    setShowRestoreConfirmation(false);
}

// The bytes of the history file that could not be loaded, or none when there
// are no bytes to keep: a link to nothing (an unmounted drive, say) or
// something other than a file. The restore then replaces the link itself,
// never its target. A file that exists but cannot be read fails here, so
// the restore stops before anything is replaced.
std::optional<QByteArray> AppStore::unreadableHistoryBytes() const {
    try {
        return storage::readCapped(historyFilePath(), std::numeric_limits<qint32>::max() - 1);
    } catch (const FileError& e) {
        switch (e.code()) {
            case ENOENT:
            case ENOTDIR:
            case ELOOP:
            case EISDIR:
            case EINVAL:
                return std::nullopt;
            default:
                throw;
        }
    }
}

bool AppStore::confirmRestoreBackup() {
    if (!m_pendingRestore) return false;
    if (m_isBusy || m_isPreparingAnalysis || m_isReading) return false;
    const bool healthy = m_storageHealthy;
    const QString u = json::uuidText(QUuid::createUuid());
    try {
        if (m_folderRefusal) throw FileError(*m_folderRefusal, m_folder);
        const QString backups = m_folder + u"/Backups";
        storage::makePrivateFolder(backups);
        writeBackup(backupData(), backups + u"/before-restore-" + u + u".json");
        struct stat st {};
        if (!healthy && ::lstat(QFile::encodeName(historyFilePath()).constData(), &st) == 0) {
            // Byte for byte: the file we could not read may still be the user's only copy.
            if (std::optional<QByteArray> original = unreadableHistoryBytes())
                writeBackup(*original, backups + u"/unreadable-history-" + u + u".json");
        }
    } catch (const std::exception& e) {
        m_storageHealthy = healthy;
        setError(u"恢复未完成，现有记录已保留。"_s + describe(e));
        return false;
    }

    QList<Conversation> list = m_pendingRestore->conversations;
    if (list.isEmpty()) list.append(Conversation());
    for (Conversation& c : list)
        for (ChatMessage& m : c.messages)
            if (m.generationState == GenerationState::Generating) m.generationState = GenerationState::Interrupted;
    QUuid selection = list.first().id;
    if (const auto& wanted = m_pendingRestore->selectedID)
        for (const Conversation& c : list)
            if (c.id == *wanted) selection = *wanted;

    m_storageHealthy = true;
    if (!writeSnapshot(list, selection, false)) {
        m_storageHealthy = healthy;
        return false;
    }
    replaceConversations(list);
    m_drafts.clear();
    setSelectedID(std::nullopt);
    select(selection);
    m_pendingRestore.reset();
    setShowRestoreConfirmation(false);
    setNotice(u"完整备份已恢复。恢复前的记录仍保留在本机资料目录的 Backups 文件夹。"_s);
    return true;
}
