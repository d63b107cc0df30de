/*
 * Takes one store through a fixed sequence in which later steps lean on what earlier ones left. A
 * consultation is filled and exported, and that one byte array then feeds the cancelled, confirmed
 * and locked-file restores and the duplicate-id stage. The selection noted beside the backup is
 * the yardstick after both the confirmed and the failed restore. The last stage needs no store and
 * tests the masking of partial answers directly.
 */
#include "checks/UpgradeBackupSequence.h"
#include "checks/SelfCheckSupport.h"

#include "base/CoachError.h"
#include "base/TextRules.h"
#include "store/AppStore.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace UpgradeBackupSequence {
namespace {

const QString kDraft = u"尚未发送的虚构草稿"_s;
// The streaming stage searches for a capital P, so this string has to begin with one and the text
// around it must hold none.
const QString kPrivate = u"PRIVATE_RETRY_SENTINEL"_s;

using selfcheck::expect;

// Builds an equal value on every call, so the attachment set before the backup can be compared
// with the restored one.
PrivateEvidence sentinel() { return PrivateEvidence{kPrivate, 1, 0, {kPrivate}}; }

ChatMessage message(MessageRole role, const QString& text, std::optional<GenerationState> state = std::nullopt) {
    ChatMessage m;
    m.role = role;
    m.text = text;
    m.generationState = std::move(state);
    return m;
}

// Reads a file or throws. A failed open may leave errno at 0, hence EIO instead, and readAll
// cannot report a read error itself, so error() is asked afterwards.
QByteArray readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileError(errno ? errno : EIO, path);
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw FileError(EIO, path);
    return bytes;
}

// Clears the flag however the sequence ends; errors are ignored here.
struct Unlock {
    QString path;
    bool armed = true;
    ~Unlock() {
        if (!armed) return;
        // A destructor is noexcept by default, so an exception leaving it would end the process,
        // perhaps while a failed expectation is already unwinding.
        try {
            selfcheck::setImmutable(path, false);
        } catch (...) {
        }
    }
};

}  // namespace

void run(AppStore& store, const StoreMaker& reopen) {
    // Prepare the only consultation.
    store.profileBinding(ProfileField::Alias).set(u"虚构备份对象"_s);
    store.replyStyleBinding(ReplyStyle::Field::Samples).set(u"虚构口吻样本"_s);
    // One feedback entry and one memory go in; the confirmed restore is checked for exactly these
    // counts of 1.
    store.recordReplyFeedback(u"虚构喜欢的表达"_s, true);
    store.addMemory(u"已确认的虚构进展"_s);
    expect(!store.conversations().isEmpty(), u"Upgrade: restore failed"_s);
    store.editConversation(store.conversations().first().id, [](Conversation& c) {
        c.pendingAttachment = sentinel();
        c.messages = {message(MessageRole::User, u"虚构旧问题"_s),
                      message(MessageRole::Assistant, u"安全的部分回复"_s, GenerationState::Generating)};
    });
    store.setDraft(kDraft);
    // Taken after the draft, attachment and messages are in place, since the restore is checked
    // for them.
    const QByteArray backup = store.backupData();
    const std::optional<QUuid> before = store.selectedID();

    // Reload: the keystroke is on disk since setDraft returned.
    {
        std::unique_ptr<AppStore> reloaded = reopen();
        const std::optional<Conversation> c = reloaded->current();
        expect(c && !c->messages.isEmpty() && c->messages.last().generationState == GenerationState::Interrupted,
               u"Upgrade: restart marks partial answer interrupted"_s);
    }

    // Cancelled restore.
    store.newConversation();
    const std::optional<QUuid> afterNew = store.selectedID();
    store.stageRestoreBackup(backup);
    store.cancelRestoreBackup();
    expect(store.selectedID() == afterNew, u"Upgrade: cancel restore mutated current data"_s);

    // Confirmed restore.
    store.stageRestoreBackup(backup);
    // Staged afresh because the earlier staging was cancelled; only confirming may change the
    // store.
    expect(store.confirmRestoreBackup(), u"Upgrade: restore failed"_s);
    {
        const std::optional<Conversation> c = store.current();
        expect(store.selectedID() == before && store.draft() == kDraft && c && c->pendingAttachment == sentinel(),
               u"Upgrade: backup lost selection/draft/attachment"_s);
        expect(c->profile.replyStyle && c->profile.replyStyle->feedback && c->profile.replyStyle->feedback->size() == 1 &&
                   c->profile.memories && c->profile.memories->size() == 1,
               u"Upgrade: backup lost voice or memory"_s);
    }

    // The before-restore copy.
    const QString backups = store.folder() + u"/Backups"_s;
    const QDir folder(backups);
    if (!folder.exists()) throw FileError(ENOENT, backups);
    // Hidden and System widen the listing to dot files and dangling links, so stray entries are
    // checked for permissions too.
    const QStringList items = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    expect(!items.isEmpty(), u"Upgrade: missing before-restore backup"_s);
    for (const QString& item : items) {
        const QString path = backups + u'/' + item;
        struct stat st {};
        // lstat judges the entry itself, so a symbolic link cannot pass on its target's mode. The
        // mask drops the file type: 0100600 gives 0600 and passes, 0100644 gives 0644 and fails.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) throw FileError(errno, path);
        expect((st.st_mode & 0777) == 0600, u"Upgrade: backup permissions"_s);
    }

    // A restore onto a locked history file.
    const QString history = store.historyFilePath();
    const QByteArray unchanged = readWhole(history);
    store.stageRestoreBackup(backup);
    // An immutable file can be neither written nor replaced by a rename. The guard comes after
    // this call, so it exists only once the flag is set.
    selfcheck::setImmutable(history, true);
    Unlock unlock{history};
    expect(!store.confirmRestoreBackup(), u"Upgrade: restore should fail on locked destination"_s);
    expect(readWhole(history) == unchanged && store.selectedID() == before, u"Upgrade: failed restore changed current data"_s);
    // Disarmed first, so that the explicit call below clears the flag and its error is thrown
    // instead of swallowed.
    unlock.armed = false;
    selfcheck::setImmutable(history, false);

    // Duplicate ids are refused at staging.
    {
        ConversationSnapshot doubled = ConversationSnapshot::decode(backup);
        bool refused = doubled.conversations.isEmpty();
        if (!refused) {
            doubled.conversations.append(doubled.conversations.first());
            try {
                store.stageRestoreBackup(doubled.encode());
            } catch (const std::exception&) {
                refused = true;
            }
        }
        expect(refused, u"Upgrade: duplicate backup accepted"_s);
    }

    // No beginning of a private string shows while an answer streams.
    const PrivateEvidence evidence = sentinel();
    const QString filler = u"安全"_s.repeated(30);
    // Runs from 1 to 21 for the 22 characters of kPrivate: n = 1 appends "P", n = 7 appends
    // "PRIVATE". The complete string is left out, as only beginnings are tested here.
    for (qsizetype n = 1; n < text::length(kPrivate); ++n) {
        const QString shown = evidence.protectingPartialDisplay(filler + text::prefix(kPrivate, n), u"公共问题"_s);
        expect(!shown.contains(u'P'), u"Upgrade: private streamed quote prefix leaked"_s);
    }
}

}  // namespace UpgradeBackupSequence
