/*
 * Reads a regular file through one descriptor, which is examined after opening, so the type checks
 * and the reads concern the same file even if the path is replaced meanwhile.
 */
#include "records/FileRead.h"

#include "records/CoachError.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace storage {

QByteArray readCapped(const QString& path, qint64 limit) {
    // Non-blocking open: a FIFO without a writer must not hang the window.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw FileError(errno, path);
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileError(errno, path);
    if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
    if (!S_ISREG(st.st_mode)) throw FileError(EINVAL, path);
    const qint64 cap = limit + 1;
    QByteArray out;
    out.reserve(qsizetype(std::min<qint64>(cap, st.st_size > 0 ? st.st_size + 1 : 65536)));
    char buffer[65536];
    // Runs to the end of the file or the cap, not to st_size, which only guides the reservation:
    // the file may grow or shrink while it is read.
    while (out.size() < cap) {
        const size_t want = size_t(std::min<qint64>(qint64(sizeof buffer), cap - out.size()));
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path);
        }
        if (n == 0) break;
        out.append(buffer, qsizetype(n));
    }
    return out;
}

}  // namespace storage
