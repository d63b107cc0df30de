#pragma once

// The archive's SQLite conventions: statements are UTF-8, every value is
// bound (never spliced into statement text), failures carry the connection's
// message, and connections and statements close on every path.

#include "archive/ChatArchiveError.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <sqlite3.h>

namespace ArchiveSql {

[[noreturn]] void failWith(sqlite3* db);

class Connection {
public:
    enum class Mode { ReadOnly, ReadWrite };
    Connection(const QString& path, Mode mode);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return m_db; }
    void close();
    // sqlite3_exec of a whole script.
    void execute(const char* script) const;

private:
    sqlite3* m_db = nullptr;
};

class Statement {
public:
    Statement(const Connection& connection, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* handle() const { return m_stmt; }
    // Value i goes to parameter i + 1 as UTF-8 text with its byte length.
    void bind(const QList<QByteArray>& values);
    // Binds the bytes in place, without a copy: they must stay put until the
    // parameter is bound again or cleared.
    void bindInPlace(int parameter, const char* data, qsizetype size);
    void reset();
    // Ready for another step, the bindings kept.
    void rewind() { sqlite3_reset(m_stmt); }
    // One step; SQLITE_ROW or SQLITE_DONE, anything else fails.
    int step();
    void stepDone();

    qint64 int64(int column) const { return sqlite3_column_int64(m_stmt, column); }
    // The column's stored bytes, untouched.
    QByteArray bytes(int column) const;
    bool isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    // Decoded as UTF-8, invalid sequences replaced; NULL reads as empty.
    QString text(int column) const { return QString::fromUtf8(bytes(column)); }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// prepare, bind, one step that must finish, finalize.
void insert(const Connection& connection, const char* sql, const QList<QByteArray>& values);
// Contact id (as stored) -> its number of message rows.
QMap<QByteArray, qint64> messageCounts(const Connection& connection);

inline QByteArray utf8(const QString& s) { return s.toUtf8(); }

}  // namespace ArchiveSql
