#pragma once

// The permission bits of a file or folder, for checks of private modes.

#include <QFile>
#include <QString>

#include <sys/stat.h>

// -1 when the path cannot be read. A symbolic link reads as itself, not as
// what it points to: a link in place of a private folder is a fault to see.
inline int modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}
