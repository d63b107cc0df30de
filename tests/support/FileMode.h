#pragma once

// The permission bits of a file or folder, for checks of private modes.

#include <QFile>
#include <QString>

#include <sys/stat.h>

// -1 when the path cannot be read.
inline int fileMode(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}
