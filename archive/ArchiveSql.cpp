/*
 * Opens SQLite databases, runs statements on them and turns SQLite's error codes into
 * ChatArchiveError exceptions. A Statement borrows the raw handle of its Connection, so it must be
 * destroyed before that Connection closes; declaring it later in the same scope gives that order.
 * A statement that has been stepped needs reset() or rewind() before it takes new values, since
 * SQLite refuses to bind until then.
 */
#include "archive/ArchiveSql.h"

#include "archive/ArchiveFiles.h"

#include <QFile>

#include <climits>

using namespace Qt::Literals::StringLiterals;

namespace ArchiveSql {

void failWith(sqlite3* db) { throw ChatArchiveError::invalid(u"索引操作失败："_s + QString::fromUtf8(sqlite3_errmsg(db))); }

Connection::Connection(const QString& path, Mode mode) {
    // SQLite would wait for ever on a FIFO (the file or a journal) with no writer.
    for (const QLatin1StringView suffix : {""_L1, "-journal"_L1, "-wal"_L1, "-shm"_L1})
        if (!ArchiveFiles::isRegularOrAbsent(path + suffix)) throw ChatArchiveError::invalid(u"无法打开本机索引。"_s);
    // A connection never leaves the thread that opened it, so SQLite's own
    // per-call locking buys nothing.
    const int flags =
        (mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails. It must be closed here, because
    // a constructor that throws gets no destructor call.
    if (rc != SQLITE_OK || !m_db) {
        if (m_db) sqlite3_close(m_db);
        m_db = nullptr;
        throw ChatArchiveError::invalid(u"无法打开本机索引。"_s);
    }
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (m_db) sqlite3_close(m_db);
    m_db = nullptr;
}

// Stops at the first statement that fails; a transaction the script had begun may stay open until
// the connection closes, which rolls it back.
void Connection::execute(const char* script) const {
    if (sqlite3_exec(m_db, script, nullptr, nullptr, nullptr) != SQLITE_OK) failWith(m_db);
}

Statement::Statement(const Connection& connection, const char* sql) : m_db(connection.handle()) {
    if (sqlite3_prepare_v2(m_db, sql, -1, &m_stmt, nullptr) != SQLITE_OK || !m_stmt) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        failWith(m_db);
    }
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

void Statement::bind(const QList<QByteArray>& values) {
    for (qsizetype i = 0; i < values.size(); ++i) {
        const QByteArray& v = values[i];
        // A null QByteArray has no data pointer; SQLite would store NULL for it.
        const char* data = v.isNull() ? "" : v.constData();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may pass temporaries.
        if (sqlite3_bind_text(m_stmt, int(i + 1), data, int(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
            throw ChatArchiveError::invalid(u"无法绑定检索条件或消息。"_s);
    }
}

void Statement::bindInPlace(int parameter, const char* data, qsizetype size) {
    // The size test must come first: past INT_MAX the cast to int could not hold the length.
    if (size > INT_MAX || sqlite3_bind_text(m_stmt, parameter, data ? data : "", int(size), SQLITE_STATIC) != SQLITE_OK)
        throw ChatArchiveError::invalid(u"无法绑定检索条件或消息。"_s);
}

void Statement::reset() {
    sqlite3_reset(m_stmt);
    // Sets every parameter to NULL and so drops the pointers from bindInPlace(); the caller's
    // buffer may go afterwards.
    sqlite3_clear_bindings(m_stmt);
}

int Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) failWith(m_db);
    return rc;
}

void Statement::stepDone() {
    if (sqlite3_step(m_stmt) != SQLITE_DONE) failWith(m_db);
}

QByteArray Statement::bytes(int column) const {
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int size = sqlite3_column_bytes(m_stmt, column);
    // NULL and zero-length values both come back as an empty, non-null array.
    if (!data || size <= 0) return QByteArray("");
    return QByteArray(static_cast<const char*>(data), size);
}

void insert(const Connection& connection, const char* sql, const QList<QByteArray>& values) {
    Statement s(connection, sql);
    s.bind(values);
    s.stepDone();
}

QMap<QByteArray, qint64> messageCounts(const Connection& connection) {
    Statement s(connection, "SELECT contact,count(*) FROM messages GROUP BY contact");
    QMap<QByteArray, qint64> out;
    while (s.step() == SQLITE_ROW) out.insert(s.bytes(0), s.int64(1));
    return out;
}

}  // namespace ArchiveSql
