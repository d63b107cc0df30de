// Import of a transcript folder into a fresh database that replaces the old
// one by rename only when every check passed.

#include "archive/ArchiveFiles.h"
#include "archive/ArchiveSql.h"
#include "archive/ChatArchive.h"

#include <QFile>

#include <cerrno>
#include <cstdio>

using namespace Qt::Literals::StringLiterals;
using namespace ArchiveSql;

namespace {

constexpr const char* schema =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; BEGIN IMMEDIATE; "
    "CREATE TABLE metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL); "
    "CREATE TABLE contacts(id TEXT PRIMARY KEY,name TEXT NOT NULL,kind TEXT NOT NULL,count INTEGER NOT NULL); "
    "CREATE TABLE messages(id TEXT PRIMARY KEY,contact TEXT NOT NULL,date TEXT NOT NULL,sender TEXT NOT NULL,"
    "body TEXT NOT NULL,source TEXT NOT NULL);";
constexpr const char* finish = "CREATE INDEX messages_timeline ON messages(contact,date,id); COMMIT;";

[[noreturn]] void fail(const QString& message) { throw ChatArchiveError::invalid(message); }

void report(const ChatArchive::Progress& progress, qint64 done, qint64 total) {
    if (progress) progress(done, total);
}

qint64 fill(const Connection& db, const QString& root, const QList<TranscriptReader::ContactFolder>& conversations,
            qint64 total, const ChatArchive::Progress& progress, const std::function<void()>& checkCancelled) {
    db.execute(schema);
    insert(db, "INSERT INTO metadata VALUES('root',?)", {utf8(root)});
    insert(db, "INSERT INTO metadata VALUES('readable_version',?)", {QByteArray("1")});
    Statement message(db, "INSERT OR IGNORE INTO messages VALUES(?,?,?,?,?,?)");
    const text::Regex marker = TranscriptReader::markerPattern();
    qint64 inserted = 0;
    for (const auto& [folder, contact] : conversations) {
        checkCancelled();
        insert(db, "INSERT INTO contacts VALUES(?,?,?,?)",
               {utf8(contact.id), utf8(contact.name), utf8(contact.kind), QByteArray::number(contact.count)});
        const QStringList files = TranscriptReader::messageFiles(folder);
        qint64 own = 0;
        for (const QString& file : files) {
            checkCancelled();
            const QList<ArchiveMessage> records = TranscriptReader::readMessageFile(file, root, contact.id, marker);
            for (const ArchiveMessage& m : records) {
                message.reset();
                message.bind({utf8(m.id), utf8(m.contactID), utf8(m.date), utf8(m.sender), utf8(m.text), utf8(m.source)});
                message.stepDone();
                if (sqlite3_changes(db.handle()) == 1) {
                    ++inserted;
                    ++own;
                }
                if (inserted % 1000 == 0) report(progress, inserted, total);
            }
        }
        if (own != contact.count) fail(u"会话消息数量与索引不一致，可能缺页或重复来源；旧资料库保留。"_s);
    }
    db.execute(finish);
    return inserted;
}

}  // namespace

qint64 ChatArchive::Sync::importFolder(const QString& folder, const QString& source, const Progress& progress,
                                       const std::function<void()>& checkCancelled) {
    const QString root = TranscriptReader::resolvedRoot(source);
    ArchiveFiles::makePrivateFolder(folder);
    const QString temporary = folder + u"/.import-"_s + ArchiveFiles::newUuid() + u".sqlite"_s;
    if (!ArchiveFiles::createPrivateFile(temporary)) {
        ArchiveFiles::RemoveOnExit partial({temporary});
        fail(u"无法创建本机索引。"_s);
    }
    ArchiveFiles::RemoveOnExit cleanup({temporary});

    const QList<TranscriptReader::ContactFolder> conversations = TranscriptReader::readContactFolders(root);
    if (conversations.isEmpty()) fail(u"文件夹中没有受支持的会话索引。请选择 Obsidian 的聊天记录文件夹。"_s);
    // Counts come from files anyone can write: a total past 64 bits is a
    // malformed index, not a number to wrap.
    qint64 total = 0;
    for (const auto& c : conversations)
        if (__builtin_add_overflow(total, c.contact.count, &total)) fail(u"会话索引格式不完整。"_s);
    report(progress, 0, total);

    qint64 inserted = 0;
    {
        Connection db(temporary, Connection::Mode::ReadWrite);
        inserted = fill(db, root, conversations, total, progress, checkCancelled);
        db.close();
    }
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(folder + u'/' + databaseName).constData()) != 0)
        fail(u"无法替换索引，旧资料库保留（错误 "_s + QString::number(errno) + u"）。"_s);
    report(progress, inserted, total);
    return inserted;
}
