#include "base/FileRead.h"

#include "base/CoachError.h"
#include "base/HugePages.h"
#include "base/Parallel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace storage {

namespace {

// Reading a large file is mostly the faulting in of fresh pages for it (four
// fifths of reading a 100 MB history here), which threads do side by side.
// Below this size one read is as fast.
constexpr qint64 parallelFrom = qint64(8) << 20;
constexpr unsigned maxReaders = 4;

// The first `n` bytes from `start`, read by a few threads into `out`. When
// the file turns out shorter, `out` is left empty and the file where it was,
// for the caller's one read to start over.
void readInParts(int fd, const QString& path, qint64 start, qint64 n, QByteArray& out) {
    const unsigned parts = std::clamp(std::thread::hardware_concurrency(), 1u, maxReaders);
    out.resize(qsizetype(n));
    std::vector<int> codes(parts, 0);
    std::vector<char> ended(parts, 0);
    parallel::runParts(parts, [&](size_t k) {
        const qint64 from = n * qint64(k) / parts, to = n * qint64(k + 1) / parts;
        bool e = false;
        codes[k] = readAt(fd, out.data() + from, start + from, to - from, e);
        ended[k] = e;
    });
    for (const int code : codes)
        if (code != 0) throw FileError(code, path);
    if (std::find(ended.begin(), ended.end(), 1) != ended.end()) {
        out.resize(0);
        return;
    }
    // Where one read of it would have left the file.
    if (::lseek(fd, off_t(start + n), SEEK_SET) < 0) throw FileError(errno, path);
}

}  // namespace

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
    const qint64 cap = limit + 1;
    QByteArray out;
    // Read straight into the result: a history file is megabytes.
    out.reserve(qsizetype(hugePageSized(size_t(std::min<qint64>(cap, st.st_size > 0 ? st.st_size + 1 : 65536) + readSlack))));
    adviseHugePages(out.data(), size_t(out.capacity()));
    if (const off_t start = ::lseek(file.fd, 0, SEEK_CUR); start >= 0 && st.st_size - start >= parallelFrom)
        readInParts(file.fd, path, start, std::min<qint64>(st.st_size - start, cap), out);
    // The rest, if the file grew, and its end.
    while (out.size() < cap) {
        if (out.capacity() - out.size() <= readSlack) {
            out.reserve(out.capacity() * 2);
            adviseHugePages(out.data(), size_t(out.capacity()));
        }
        const qsizetype at = out.size();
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
