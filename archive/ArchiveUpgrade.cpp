// The one-time readable-text upgrade of an older database, and the counts.

#include "archive/ArchiveFiles.h"
#include "archive/ArchiveSql.h"
#include "archive/ChatArchive.h"
#include "archive/WechatBody.h"
#include "base/FileDescriptor.h"
#include "base/FileWrite.h"

#include <QFile>

#include <unistd.h>
#include <cerrno>
#include <cstdio>

using namespace Qt::Literals::StringLiterals;
using namespace ArchiveSql;

namespace {

[[noreturn]] void fail(const QString& message) { throw ChatArchiveError::invalid(message); }

void report(const ChatArchive::Progress& progress, qint64 done, qint64 total) {
    if (progress) progress(done, total);
}

using storage::native;

// A missing key counts as not marked; a database without the metadata table throws when the query
// is prepared.
bool isMarkedReadable(const QString& database) {
    Connection db(database, Connection::Mode::ReadOnly);
    Statement query(db, "SELECT value FROM metadata WHERE key='readable_version'");
    return query.step() == SQLITE_ROW && query.text(0) == u"1";
}

// Rewrites the bodies inside one transaction and returns how many changed. A throw before COMMIT
// leaves the transaction to be rolled back when the connection closes.
qint64 upgrade(const Connection& db, const ChatArchive::Progress& progress, const std::function<void()>& checkCancelled) {
    const QMap<QByteArray, qint64> before = messageCounts(db);
    qint64 total = 0;
    for (qint64 n : before) total += n;
    report(progress, 0, total);
    db.execute("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; BEGIN IMMEDIATE;");
    // The updates below touch neither the rowid nor the order of this scan, so each row is met
    // once while it runs.
    Statement rows(db, "SELECT rowid,body,sender FROM messages ORDER BY rowid");
    Statement update(db, "UPDATE messages SET body=?,sender=? WHERE rowid=?");
    qint64 processed = 0, changed = 0;
    while (rows.step() == SQLITE_ROW) {
        checkCancelled();
        const qint64 rowid = rows.int64(0);
        // A body that is not valid UTF-8 cannot be cleaned without a lossy
        // decode, so it stays as stored; the sender is always written back as
        // the very bytes read.
        if (const auto body = text::decodeUtf8(rows.bytes(1))) {
            const QString cleaned = WechatBody::clean(*body, 0);
            if (!text::equal(cleaned, *body)) {
                update.reset();
                // The rowid is bound as text; the column's integer affinity turns it back into a
                // number for the comparison.
                update.bind({utf8(cleaned), rows.bytes(2), QByteArray::number(rowid)});
                update.stepDone();
                ++changed;
            }
        }
        ++processed;
        if (processed % 1000 == 0) report(progress, processed, total);
    }
    // Comparing per contact catches what a total would miss: {A:2, B:3} turned into {A:3, B:2}
    // still adds up to 5.
    if (processed != total || messageCounts(db) != before) fail(u"整理前后消息数量不一致，旧资料库保留。"_s);
    // Written in the same transaction as the bodies, so the marker cannot be committed without
    // them.
    insert(db, "INSERT OR REPLACE INTO metadata VALUES('readable_version',?)", {QByteArray("1")});
    db.execute("COMMIT;");
    // The loop reports only at multiples of 1000: with 2500 rows its last report is 2000, and this
    // one completes the count.
    report(progress, total, total);
    return changed;
}

}  // namespace

void ChatArchive::Sync::cloneDatabase(const QString& source, const QString& destination,
                                      const std::function<void()>& checkCancelled) {
    if (!ArchiveFiles::createPrivateFile(destination)) fail(u"无法创建整理临时库。"_s);
    Connection from(source, Connection::Mode::ReadOnly);
    Connection to(destination, Connection::Mode::ReadWrite);  // closed first, being declared last
    sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
    // sqlite3_backup_init leaves its error on the destination connection, not on the source.
    if (!backup) failWith(to.handle());
    int rc = SQLITE_OK;
    // SQLITE_OK means that pages remain. A database of 600 pages takes steps of 256, 256 and 88,
    // and the third returns SQLITE_DONE. Any other code, a busy source included, ends the loop and
    // fails below.
    do {
        try {
            checkCancelled();
        } catch (...) {
            // SQLite will not close a connection with an unfinished backup, so this must happen
            // before the two destructors run.
            sqlite3_backup_finish(backup);
            throw;
        }
        rc = sqlite3_backup_step(backup, 256);
    } while (rc == SQLITE_OK);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) failWith(to.handle());
}

// Works on a clone and replaces the live database last, so a failure at an earlier step leaves it
// as it was. Returns 0 when there is no database or it is already marked, as well as when no body
// needed changing.
qint64 ChatArchive::Sync::cleanStoredMessages(const QString& folder, const Progress& progress,
                                              const std::function<void()>& checkCancelled) {
    checkCancelled();
    const QString database = folder + u'/' + databaseName;
    if (!ArchiveFiles::exists(database)) return 0;
    if (isMarkedReadable(database)) return 0;
    const QString kept = folder + u'/' + beforeReadableName;
    if (ArchiveFiles::exists(kept)) fail(u"旧版本备份已存在，未覆盖。当前资料库仍保留，请先核对上次整理结果。"_s);

    const ArchiveFiles::FolderUse use(folder);
    const QString working = ArchiveFiles::workingFile(folder, ArchiveFiles::Working::Readable);
    const QString backup = ArchiveFiles::workingFile(folder, ArchiveFiles::Working::Backup);
    ArchiveFiles::RemoveOnExit cleanup({working, backup});

    cloneDatabase(database, working, checkCancelled);
    // Taken before the upgrade opens the working file, so the backup holds the bodies as they
    // were.
    ArchiveFiles::copyPrivateFile(working, backup);
    qint64 changed = 0;
    {
        Connection db(working, Connection::Mode::ReadWrite);
        changed = upgrade(db, progress, checkCancelled);
        db.close();
    }
    // Last point to cancel: from here the backup gets its lasting name and the rename follows at
    // once.
    checkCancelled();
    // link() refuses an existing name, so an earlier copy is never overwritten.
    if (::link(native(backup).constData(), native(kept).constData()) != 0)
        fail(u"无法保留整理前备份，资料库未替换（错误 "_s + QString::number(errno) + u"）。"_s);
    // Comes after the link, so the old messages are already kept under their own name when the
    // live file is replaced.
    if (const int code = storage::renameDurably(working, database); code != 0)
        fail(u"无法替换整理后的索引，旧资料库及备份保留（错误 "_s + QString::number(code) + u"）。"_s);
    return changed;
}

// The count is the one stored with the contact, not a count of message rows. NOCASE folds ASCII
// letters only, so other names sort by their bytes.
QList<ArchiveContact> ChatArchive::Sync::contacts(const QString& folder) {
    const QString database = folder + u'/' + databaseName;
    if (!ArchiveFiles::exists(database)) return {};
    Connection db(database, Connection::Mode::ReadOnly);
    Statement query(db, "SELECT id,name,kind,count FROM contacts ORDER BY kind,name COLLATE NOCASE");
    QList<ArchiveContact> out;
    while (query.step() == SQLITE_ROW) out.append({query.text(0), query.text(1), query.text(2), query.int64(3)});
    return out;
}

// Counts the stored rows themselves, so a message whose id was ignored as a duplicate on import is
// not included.
qint64 ChatArchive::Sync::totalCount(const QString& folder) {
    const QString database = folder + u'/' + databaseName;
    if (!ArchiveFiles::exists(database)) return 0;
    Connection db(database, Connection::Mode::ReadOnly);
    Statement query(db, "SELECT count(*) FROM messages");
    return query.step() == SQLITE_ROW ? query.int64(0) : 0;
}
