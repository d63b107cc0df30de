#pragma once

// Shared pieces of the archive's database tests: folder snapshots, reading a
// database with plain SQLite, and catching the archive's error text.

#include "archive/ChatArchive.h"
#include "support/FileMode.h"
#include "support/QtPrint.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <vector>

// Every file's bytes in a folder, by name.
inline QMap<QString, QByteArray> snapshot(const QString& folder) {
    QMap<QString, QByteArray> out;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        QFile f(folder + u'/' + name);
        out.insert(name, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>"));
    }
    return out;
}

// Rows of a query, each column as text ("NULL" for null).
inline std::vector<std::vector<QByteArray>> query(const QString& database, const char* sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open test database");
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    std::vector<std::vector<QByteArray>> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::vector<QByteArray> row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            const unsigned char* t = sqlite3_column_text(s, i);
            row.push_back(t ? QByteArray(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, i)) : QByteArray("NULL"));
        }
        rows.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

inline void execute(const QString& database, const QByteArray& script) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, script.constData(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(message);
}

// The archive's error text of a failed call, or a note of what happened instead.
template <typename F>
QString failureOf(F&& f) {
    try {
        f();
    } catch (const ChatArchiveError& e) {
        return e.message();
    } catch (const CancellationError&) {
        return QStringLiteral("<cancelled>");
    } catch (const FileError&) {
        return QStringLiteral("<file error>");
    } catch (const std::exception& e) {
        return QStringLiteral("<other: %1>").arg(QString::fromUtf8(e.what()));
    }
    return QStringLiteral("<no error>");
}

// A run of the archive in another process: what a second program, or one
// killed midway, does to the folder. The child ends with what `run` returns
// (1 when it throws), or by the signal it raises.
inline pid_t startChild(const std::function<int()>& run) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = run();
        } catch (...) {
        }
        ::_exit(code);
    }
    return pid;
}

// The child's wait status; -1 when it cannot be had.
inline int waitForChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

// The working copies an import or clean-up keeps beside the archive while it runs.
inline QStringList workingCopies(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".import-*"), QStringLiteral(".readable-*"), QStringLiteral(".backup-*")},
                                  QDir::Files | QDir::Hidden | QDir::System);
}
