// Import of a transcript folder into a fresh database that replaces the old
// one by rename only when every check passed.

#include "archive/ArchiveFiles.h"
#include "archive/ArchiveSql.h"
#include "archive/ChatArchive.h"
#include "records/PrivateFolders.h"

#include <QFile>
#include <QFuture>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <vector>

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

using Row = QList<QByteArray>;

// Reads, checks and cleans message files on a pool of worker threads while
// the one archive thread inserts their rows in import order. Every read
// carries its failure back instead of throwing, so the fault reported is the
// first one in import order, exactly as a serial import would meet it.
class FileReader {
public:
    struct Result {
        QList<Row> rows;
        std::exception_ptr error;
    };

    explicit FileReader(const QString& root) : m_root(root) {
        m_pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
    }
    ~FileReader() {
        m_stopped = true;
        m_pool.clear();
        m_pool.waitForDone();
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    int threads() const { return m_pool.maxThreadCount(); }

    QFuture<Result> read(const QString& file, const QString& contactID) {
        return QtConcurrent::run(&m_pool, [this, file, contactID] {
            Result r;
            if (m_stopped) return r;
            try {
                // A compiled pattern serves one thread only.
                const text::Regex marker = TranscriptReader::markerPattern();
                const QList<ArchiveMessage> records = TranscriptReader::readMessageFile(file, m_root, contactID, marker);
                r.rows.reserve(records.size());
                for (const ArchiveMessage& m : records)
                    r.rows.append({utf8(m.id), utf8(m.contactID), utf8(m.date), utf8(m.sender), utf8(m.text), utf8(m.source)});
            } catch (...) {
                r.error = std::current_exception();
            }
            return r;
        });
    }

private:
    const QString m_root;
    std::atomic<bool> m_stopped = false;
    QThreadPool m_pool;
};

// The message files of every conversation in import order, read a bounded
// window ahead of the inserts. Listings run ahead too; a listing that failed
// stops the reading there and reports when its conversation's turn comes.
class FileQueue {
public:
    FileQueue(FileReader& reader, const QList<TranscriptReader::ContactFolder>& conversations)
        : m_reader(reader),
          m_conversations(conversations),
          m_listings(size_t(conversations.size())),
          m_window(size_t(4 * reader.threads())) {}

    const QStringList& files(qsizetype conversation) {
        fillWindow();
        const Listing& l = m_listings[size_t(conversation)];
        if (l.error) std::rethrow_exception(l.error);
        return l.files;
    }

    // The next file's rows, in the order files() gave them.
    FileReader::Result next() {
        fillWindow();
        FileReader::Result r = m_pending.front().result();
        m_pending.pop_front();
        return r;
    }

private:
    struct Listing {
        QStringList files;
        std::exception_ptr error;
    };

    void fillWindow() {
        while (m_pending.size() < m_window && m_conversation < m_conversations.size()) {
            if (m_conversation == m_listed) {
                Listing& l = m_listings[size_t(m_listed++)];
                try {
                    l.files = TranscriptReader::messageFiles(m_conversations[m_conversation].folder);
                } catch (...) {
                    l.error = std::current_exception();
                }
            }
            const Listing& l = m_listings[size_t(m_conversation)];
            if (l.error) return;
            if (m_file >= l.files.size()) {
                ++m_conversation;
                m_file = 0;
                continue;
            }
            m_pending.push_back(m_reader.read(l.files[m_file++], m_conversations[m_conversation].contact.id));
        }
    }

    FileReader& m_reader;
    const QList<TranscriptReader::ContactFolder>& m_conversations;
    std::vector<Listing> m_listings;
    const size_t m_window;
    std::deque<QFuture<FileReader::Result>> m_pending;
    qsizetype m_listed = 0;
    qsizetype m_conversation = 0;
    qsizetype m_file = 0;
};

qint64 fill(const Connection& db, const QString& root, const QList<TranscriptReader::ContactFolder>& conversations, qint64 total,
            const ChatArchive::Progress& progress, const std::function<void()>& checkCancelled) {
    db.execute(schema);
    insert(db, "INSERT INTO metadata VALUES('root',?)", {utf8(root)});
    insert(db, "INSERT INTO metadata VALUES('readable_version',?)", {QByteArray("1")});
    Statement message(db, "INSERT OR IGNORE INTO messages VALUES(?,?,?,?,?,?)");
    FileReader reader(root);
    FileQueue queue(reader, conversations);
    qint64 inserted = 0;
    for (qsizetype k = 0; k < conversations.size(); ++k) {
        const ArchiveContact& contact = conversations[k].contact;
        checkCancelled();
        insert(db, "INSERT INTO contacts VALUES(?,?,?,?)",
               {utf8(contact.id), utf8(contact.name), utf8(contact.kind), QByteArray::number(contact.count)});
        const qsizetype files = queue.files(k).size();
        qint64 own = 0;
        for (qsizetype f = 0; f < files; ++f) {
            checkCancelled();
            const FileReader::Result read = queue.next();
            if (read.error) std::rethrow_exception(read.error);
            for (const Row& row : read.rows) {
                message.reset();
                message.bind(row);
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
    storage::makePrivateFolder(folder);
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
