#pragma once

// A POSIX file descriptor closed on every way out, and a path in the bytes
// the system calls take.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <unistd.h>

namespace storage {

inline QByteArray native(const QString& path) { return QFile::encodeName(path); }

struct Fd {
    int fd = -1;

    explicit Fd(int descriptor = -1) : fd(descriptor) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    // Hands the descriptor to a new owner (fdopendir, say).
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

}  // namespace storage
