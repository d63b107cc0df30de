/*
 * Reads go through an open descriptor: readCapped opens one, and readRegular checks its type and
 * drains it from its current position into one growing buffer. readAt stands apart, filling the
 * caller's memory from a given offset and returning errno where the others throw. Both read loops
 * repeat an interrupted call.
 */
#include "base/FileRead.h"

#include "base/CoachError.h"
#include "base/HugePages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace storage {

// `ended` is set but never cleared, so the caller initialises it; bytes read before the end stay
// in `into`.
int readAt(int fd, char* into, qint64 at, qint64 n, bool& ended) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, into, size_t(n), off_t(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) {
            ended = true;
            return 0;
        }
        into += got;
        at += got;
        n -= got;
    }
    return 0;
}

Fd openForReading(const QString& path) {
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw FileError(errno, path);
    return Fd{fd};
}

QByteArray readRegular(const Fd& file, const QString& path, qint64 limit) {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw FileError(errno, path);
    if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
    if (!S_ISREG(st.st_mode)) throw FileError(EINVAL, path);
    // noLimit sits one below the qint64 maximum, so this cannot overflow.
    const qint64 cap = limit + 1;
    QByteArray out;
    // Read straight into the result: a history file is megabytes, and
    // faulting in fresh pages for it is most of its read, which huge pages
    // make a fraction.
    out.reserve(qsizetype(hugePageSized(size_t(std::min<qint64>(cap, st.st_size > 0 ? st.st_size + 1 : 65536) + readSlack))));
    adviseHugePages(out.data(), size_t(out.capacity()));
    while (out.size() < cap) {
        if (out.capacity() - out.size() <= readSlack) {
            out.reserve(out.capacity() * 2);
            adviseHugePages(out.data(), size_t(out.capacity()));
        }
        const qsizetype at = out.size();
        // With a 100-byte file, limit 1000 and capacity 165, 101 bytes are asked for and 100
        // arrive; the spare one lets the next read return 0 without growing the buffer.
        const qint64 room = std::min<qint64>(out.capacity() - readSlack - at, cap - at);
        out.resize(at + qsizetype(room));
        const ssize_t n = ::read(file.fd, out.data() + at, size_t(room));
        if (n < 0) {
            out.resize(at);
            if (errno == EINTR) continue;
            throw FileError(errno, path);
        }
        out.resize(at + qsizetype(n));
        if (n == 0) break;
    }
    return out;
}

QByteArray readCapped(const QString& path, qint64 limit) { return readRegular(openForReading(path), path, limit); }

}  // namespace storage
