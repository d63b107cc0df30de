#pragma once

// File-system steps of the archive, over POSIX calls so that failures keep
// their errno.

#include "base/FileDescriptor.h"

#include <QString>
#include <QStringList>

namespace ArchiveFiles {

// Creates a new empty file with permissions 0600; false when it cannot.
bool createPrivateFile(const QString& path);
// Copies into a new file (which must not exist) and sets it to 0600.
void copyPrivateFile(const QString& source, const QString& destination);
bool exists(const QString& path);
// Removes each file and its "-journal", "-wal" and "-shm", ignoring failures,
// when it goes out of scope.
class RemoveOnExit {
public:
    explicit RemoveOnExit(QStringList paths) : m_paths(std::move(paths)) {}
    ~RemoveOnExit();
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    QStringList m_paths;
};

// The kinds of working copy an import or clean-up keeps beside the archive
// while it runs.
enum class Working { Import, Readable, Backup };
// A new name for a working copy in the folder: ".<kind>-<UUID>.sqlite".
QString workingFile(const QString& folder, Working kind);

// Held by an import or clean-up for as long as it runs, beside any other run
// in another process. The first run to find no other one running removes the
// working copies (and their journals) that a killed run left: they hold
// private messages, and no run would ever remove them otherwise. Taken
// before the run makes any working copy of its own.
class FolderUse {
public:
    explicit FolderUse(const QString& folder);

private:
    storage::Fd m_hold;
};

// Removes the leftovers of killed runs now, when no other run holds the folder.
void removeLeftovers(const QString& folder);

// False for a FIFO, a device or a folder in place of a file, which SQLite
// would open blocking or fail on late; an absent file is for the caller to
// report. Only stat: opening a device may already do something.
bool isRegularOrAbsent(const QString& path);

}  // namespace ArchiveFiles
