#pragma once

// File-system steps of the archive, over POSIX calls so that failures keep
// their errno.

#include <QString>
#include <QStringList>

namespace ArchiveFiles {

// Creates a new empty file with permissions 0600; false when it cannot.
bool createPrivateFile(const QString& path);
// Copies into a new file (which must not exist) and sets it to 0600.
void copyPrivateFile(const QString& source, const QString& destination);
bool exists(const QString& path);
// Removes each file and its "-journal", ignoring failures, when it goes out of scope.
class RemoveOnExit {
public:
    explicit RemoveOnExit(QStringList paths) : m_paths(std::move(paths)) {}
    ~RemoveOnExit();
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    QStringList m_paths;
};
// A new UUID in upper-case form with hyphens.
QString newUuid();

}  // namespace ArchiveFiles
