// Import of a transcript folder into a fresh database that replaces the old
// one by rename only when every check passed.

#include "archive/ArchiveFiles.h"
#include "archive/ArchiveSql.h"
#include "archive/ChatArchive.h"
#include "base/FileWrite.h"
#include "base/PrivateFolders.h"

#include <QFile>
#include <QStringEncoder>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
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

// One message file's rows as UTF-8 in one buffer, so that the rows cross
// from the worker that made them to the archive thread as two allocations,
// not seven per row. Per row: id, date, sender, body, back to back; the
// contact and the source are the file's own.
struct FileRows {
    static constexpr int fields = 4;
    QByteArray bytes;
    std::vector<qsizetype> ends;  // fields per row, each the end of a field in bytes
    QByteArray contact;
    QByteArray source;
    std::exception_ptr error;

    qsizetype size() const { return qsizetype(ends.size()) / fields; }
    // Field f of row r.
    QByteArrayView field(qsizetype r, int f) const {
        const qsizetype i = r * fields + f;
        const qsizetype from = i == 0 ? 0 : ends[size_t(i - 1)];
        return QByteArrayView(bytes.constData() + from, ends[size_t(i)] - from);
    }
};

// The bytes toUtf8() would give, without its allocation. The two differ on a
// lone surrogate ('?' against U+FFFD), so any text holding a surrogate takes
// toUtf8() itself.
void appendUtf8(QByteArray& out, QStringEncoder& encoder, QStringView s) {
    for (QChar c : s)
        if (c.isSurrogate()) {
            out += s.toUtf8();
            return;
        }
    const qsizetype at = out.size();
    out.resize(at + encoder.requiredSpace(s.size()));
    char* end = encoder.appendToBuffer(out.data() + at, s);
    out.resize(end - out.constData());
}

// Reads, checks and cleans one file. Every failure is carried back instead of
// thrown, so the fault reported is the first one in import order, exactly as
// a serial import would meet it.
FileRows readRows(const QString& file, const QString& root, const QString& contactID) {
    FileRows r;
    try {
        const QList<ArchiveMessage> records = TranscriptReader::readMessageFile(file, root, contactID);
        r.contact = utf8(contactID);
        if (!records.isEmpty()) r.source = utf8(records.first().source);
        qsizetype chars = 0;
        for (const ArchiveMessage& m : records) chars += m.id.size() + m.date.size() + m.sender.size() + m.text.size();
        // Stateless: each field is encoded on its own.
        QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
        r.bytes.reserve(encoder.requiredSpace(chars));
        r.ends.reserve(size_t(records.size()) * FileRows::fields);
        for (const ArchiveMessage& m : records) {
            for (const QString* f : {&m.id, &m.date, &m.sender, &m.text}) {
                appendUtf8(r.bytes, encoder, *f);
                r.ends.push_back(r.bytes.size());
            }
        }
    } catch (...) {
        r.error = std::current_exception();
    }
    return r;
}

// Message files read on a pool of worker threads, a bounded window ahead of
// the one archive thread that takes their rows in import order. A file's
// reading starts in order of import too; when the archive thread would wait
// for a file it reads the next unstarted one itself, so it keeps working
// while the workers are starved of CPU.
class FileReader {
public:
    explicit FileReader(const QString& root) : m_root(root) {
        // Reading takes about two to three times the inserting, so half the
        // cores keep ahead of the archive thread; more readers only take CPU
        // from it (and compile their patterns) on a busy machine.
        const int threads = std::max(1, QThread::idealThreadCount() / 2);
        m_window = 4 * size_t(threads);
        m_pool.setMaxThreadCount(threads);
        for (int i = 0; i < threads; ++i) m_pool.start([this] { work(); });
    }
    ~FileReader() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_work.notify_all();
        m_pool.waitForDone();
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Files added that are not taken yet.
    size_t ahead() const {
        std::lock_guard lock(m_mutex);
        return m_jobs.size();
    }
    size_t window() const { return m_window; }

    void add(const QString& file, const QString& contactID) {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back({file, contactID, {}, false});
        }
        m_work.notify_one();
    }

    // The rows of the earliest file added and not yet taken.
    FileRows take() {
        std::unique_lock lock(m_mutex);
        Job& front = m_jobs.front();
        while (!front.done) {
            if (Job* job = claim()) {
                lock.unlock();
                FileRows rows = readRows(job->file, m_root, job->contactID);
                lock.lock();
                job->rows = std::move(rows);
                job->done = true;
            } else {
                m_finished.wait(lock);
            }
        }
        FileRows rows = std::move(front.rows);
        m_jobs.pop_front();
        --m_started;
        lock.unlock();
        m_work.notify_one();  // the window moved on by one
        return rows;
    }

private:
    struct Job {
        QString file;
        QString contactID;
        FileRows rows;
        bool done = false;
    };

    // The next unstarted file within the window; the caller holds the lock.
    Job* claim() {
        if (m_started >= m_jobs.size() || m_started >= m_window) return nullptr;
        return &m_jobs[m_started++];
    }

    void work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            Job* job = nullptr;
            m_work.wait(lock, [&] { return m_stopped || (job = claim()) != nullptr; });
            if (m_stopped) return;
            lock.unlock();
            FileRows rows = readRows(job->file, m_root, job->contactID);
            lock.lock();
            job->rows = std::move(rows);
            job->done = true;
            m_finished.notify_one();
        }
    }

    const QString m_root;
    size_t m_window = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_work;      // for the workers: a file to read, or stop
    std::condition_variable m_finished;  // for the archive thread: a file was read
    std::deque<Job> m_jobs;              // import order; references stay valid as it grows
    size_t m_started = 0;                // m_jobs[0, m_started) are taken by a reader
    bool m_stopped = false;
    QThreadPool m_pool;  // last: its threads are gone before the members they use
};

// The message files of every conversation in import order, read a bounded
// window ahead of the inserts. Listings run ahead too; a listing that failed
// stops the reading there and reports when its conversation's turn comes.
class FileQueue {
public:
    FileQueue(FileReader& reader, const QList<TranscriptReader::ContactFolder>& conversations)
        : m_reader(reader), m_conversations(conversations), m_listings(size_t(conversations.size())) {}

    const QStringList& files(qsizetype conversation) {
        fillWindow();
        const Listing& l = m_listings[size_t(conversation)];
        if (l.error) std::rethrow_exception(l.error);
        return l.files;
    }

    // The next file's rows, in the order files() gave them.
    FileRows next() {
        fillWindow();
        return m_reader.take();
    }

private:
    struct Listing {
        QStringList files;
        std::exception_ptr error;
    };

    void fillWindow() {
        while (m_reader.ahead() < m_reader.window() && m_conversation < m_conversations.size()) {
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
            m_reader.add(l.files[m_file++], m_conversations[m_conversation].contact.id);
        }
    }

    FileReader& m_reader;
    const QList<TranscriptReader::ContactFolder>& m_conversations;
    std::vector<Listing> m_listings;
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
            const FileRows read = queue.next();
            if (read.error) std::rethrow_exception(read.error);
            // The rows' bytes are bound where they lie; the bindings are
            // cleared before the buffer goes.
            message.bindInPlace(2, read.contact.constData(), read.contact.size());
            message.bindInPlace(6, read.source.constData(), read.source.size());
            for (qsizetype r = 0; r < read.size(); ++r) {
                message.rewind();
                for (int i = 0; i < FileRows::fields; ++i) {
                    const QByteArrayView v = read.field(r, i);
                    message.bindInPlace(i == 0 ? 1 : i + 2, v.data(), v.size());
                }
                message.stepDone();
                if (sqlite3_changes(db.handle()) == 1) {
                    ++inserted;
                    ++own;
                }
                if (inserted % 1000 == 0) report(progress, inserted, total);
            }
            message.reset();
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
    const ArchiveFiles::FolderUse use(folder);
    const QString temporary = ArchiveFiles::workingFile(folder, ArchiveFiles::Working::Import);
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
    if (const int code = storage::renameDurably(temporary, folder + u'/' + databaseName); code != 0)
        fail(u"无法替换索引，旧资料库保留（错误 "_s + QString::number(code) + u"）。"_s);
    report(progress, inserted, total);
    return inserted;
}
