/*
 * Replaces data files so that a reader finds either the old or the new content whole, and reuses
 * bytes of an earlier file where it can. Parts go to a temporary beside the target, which is
 * synced and then renamed or exchanged into place; its descriptor lives on as a KeptFile that
 * later writes copy ranges from. Identities taken by stat tell whether the displaced file was
 * expected, and an unexpected one is kept under another name. Writes and the closing of
 * descriptors can each run on a helper thread, whose state is guarded by a mutex and a condition
 * variable.
 */
#include "store/StorageFiles.h"

#include "base/CoachError.h"
#include "base/FileDescriptor.h"
#include "base/FileRead.h"
#include "base/FileWrite.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <system_error>
#include <utility>
#include <vector>

namespace storage {

namespace {

[[noreturn]] void fail(int code, const QString& path) { throw FileError(code, path); }

// The temporary of an atomic write: mkstemp fills the six X with letters and
// digits.
constexpr char temporarySuffix[] = "XXXXXX";
// Must equal the number of X in the suffix above, as isTemporaryName computes the expected length
// from it.
constexpr qsizetype temporaryRandomLength = 6;

QString temporaryPrefix(const QString& fileName) { return u'.' + fileName + u'.'; }

// For data.json the prefix is ".data.json." with 11 characters, so just names of 17 bytes pass:
// ".data.json.aB3xY9" matches, ".data.json.old" does not.
bool isTemporaryName(const QByteArray& name, const QByteArray& prefix) {
    if (name.size() != prefix.size() + temporaryRandomLength || !name.startsWith(prefix)) return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Closes descriptors on a thread of its own, started by the first close(). Callers queue a
// descriptor and go on; await() is the way to learn that the queue has been worked off.
class Closer {
public:
    void close(int fd) noexcept {
        {
            std::lock_guard lock(m_mutex);
            if (!m_thread.joinable()) {
                try {
                    m_thread = std::thread([this] { run(); });
                } catch (const std::system_error&) {
                    ::close(fd);  // no thread to be had: closed here, as before
                    return;
                }
            }
            // Still under the lock, so a thread just started cannot look at the queue before the
            // descriptor is in it.
            m_queue.push_back(fd);
        }
        // Wakes all, because the closing thread and callers of await() sleep on the same condition
        // variable.
        m_changed.notify_all();
    }
    void await() {
        std::unique_lock lock(m_mutex);
        // An empty queue is not enough: run() takes the whole batch out before closing it, and
        // m_closing covers the time until the last of these descriptors is closed.
        m_changed.wait(lock, [this] { return m_queue.empty() && !m_closing; });
    }

private:
    [[noreturn]] void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return !m_queue.empty(); });
            // The batch is taken out and the lock dropped, so close() can queue more while the
            // file system is busy freeing blocks. What arrives meanwhile forms the next batch.
            const std::vector<int> fds = std::exchange(m_queue, {});
            m_closing = true;
            lock.unlock();
            for (const int fd : fds) ::close(fd);
            lock.lock();
            m_closing = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_queue;
    bool m_closing = false;
    std::thread m_thread;
};

// Never destroyed: a kept file held by a static may be let go after every
// static of this file is gone. The process's end closes what is left.
Closer& closer() {
    static auto* const instance = new Closer;  // NOLINT(cppcoreguidelines-owning-memory)
    return *instance;
}

}  // namespace

qint64 sizeOf(const QList<WritePart>& parts) {
    qint64 n = 0;
    for (const WritePart& p : parts) n += p.size();
    return n;
}

void awaitClosing() { closer().await(); }

void makeRoom(const QString& folder, qint64 bytes) {
    struct statvfs fs {};
    // With 20 MB free a write of 10 MB goes ahead, since half the room is just enough; with 19 MB
    // it waits. If statvfs fails the room is unknown, and it waits too.
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) == 0 && qint64(fs.f_bavail) * qint64(fs.f_frsize) / 2 >= bytes)
        return;
    awaitClosing();
}

std::shared_ptr<const KeptFile> FileWriter::writeRangesAtomically(const QString& path, const QList<WritePart>& parts,
                                                                  mode_t mode) {
    QList<QByteArray> bytes;
    bytes.reserve(parts.size());
    // Each range is read before the write begins, so a failing read throws while the target is
    // still untouched.
    for (const WritePart& p : parts) bytes.append(bytesOf(p));
    writePartsAtomically(path, bytes, mode);
    return nullptr;
}

// The defaults lead from ranges to parts to writeAtomically, so a writer that implements just the
// last one gets the others. PosixFileWriter goes the opposite way and therefore overrides all
// three; leaving one of its overrides out could make the calls run in a circle.
void FileWriter::writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode) {
    QByteArray joined;
    qsizetype total = 0;
    for (const QByteArray& p : parts) total += p.size();
    joined.reserve(total);
    for (const QByteArray& p : parts) joined.append(p);
    writeAtomically(path, joined, mode);
}

WriteThread::~WriteThread() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock, or the thread could check its condition, miss the flag and then
        // sleep through the notification.
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();  // after the write in flight, if any
}

// The job and its flags are set before the thread is created or notified, so a first run finds the
// job without any signal. Start and wait belong to one and the same thread, as m_inFlight is not
// guarded.
void WriteThread::start(std::function<void()> write) {
    if (m_inFlight) std::terminate();  // a write not waited for would be reported by nobody
    {
        std::lock_guard lock(m_mutex);
        m_job = std::move(write);
        m_writing = true;
        m_failure = nullptr;
    }
    m_inFlight = true;
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    else
        m_changed.notify_all();
}

std::exception_ptr WriteThread::wait() {
    if (!m_inFlight) return nullptr;
    std::unique_lock lock(m_mutex);
    // Waits on m_writing and not on m_job, which is already empty once the thread has taken the
    // job up.
    m_changed.wait(lock, [this] { return !m_writing; });
    m_inFlight = false;
    // Handing the failure out also clears it, so each one is reported once.
    return std::exchange(m_failure, nullptr);
}

void WriteThread::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_job || m_stopping; });
        // A job is looked for before the stop flag counts, so a write started just before
        // destruction still runs.
        if (!m_job) return;
        std::function<void()> job = std::exchange(m_job, nullptr);
        lock.unlock();
        std::exception_ptr failure;
        // An exception leaving a thread's function would end the process; it is carried to wait()
        // instead.
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        job = nullptr;  // what it holds is let go before the waiter goes on
        lock.lock();
        m_failure = failure;
        m_writing = false;
        m_changed.notify_all();
    }
}

void PosixFileWriter::writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) {
    // The byte array is implicitly shared, so wrapping it in a part does not copy its content.
    writeRangesAtomically(path, QList<WritePart>{bytes}, mode);
}

void PosixFileWriter::writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode) {
    writeRangesAtomically(path, QList<WritePart>(parts.begin(), parts.end()), mode);
}

namespace {

// Writes the buffers whole; errno on failure, else 0.
int writeGathered(int fd, std::vector<iovec>& pending) {
    size_t at = 0;
    while (at < pending.size()) {
        // writev refuses more than IOV_MAX buffers in one call, so a longer list goes out in
        // several.
        const int count = int(std::min<size_t>(pending.size() - at, IOV_MAX));
        const ssize_t n = ::writev(fd, pending.data() + at, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Skip what was written; a short write leaves part of one buffer.
        size_t done = size_t(n);
        while (at < pending.size() && done >= pending[at].iov_len) done -= pending[at++].iov_len;
        // With buffers of 100, 50 and 200 bytes and 120 written, the loop above drops the first
        // and leaves 20; the second then starts 20 bytes further on with 30 to go.
        if (at < pending.size() && done > 0) {
            pending[at].iov_base = static_cast<char*>(pending[at].iov_base) + done;
            pending[at].iov_len -= done;
        }
    }
    // Left empty so that the caller can gather the next buffers in the same vector.
    pending.clear();
    return 0;
}

// Appends the range at fd's position; errno on failure, else 0. A source
// shorter than the range is EIO: the file was changed under us.
int copyRange(int fd, const FileRange& range) {
    // pread takes its own offset and leaves the source's file position alone, so several ranges,
    // or several threads, can share one descriptor.
    off_t from = off_t(range.offset);
    qint64 left = range.length;
    // Kept by each thread that writes: a fresh megabyte at every save was
    // 256 page faults, since blocks this large are mapped anew each time.
    thread_local QByteArray buffer;
    // A range of 2.5 MB takes at least three rounds, of 1, 1 and 0.5 MB. A short read is no error:
    // the offset and the rest move by what was really read.
    while (left > 0) {
        if (buffer.isEmpty()) buffer.resize(1 << 20);
        const ssize_t n = ::pread(range.file->fd.fd, buffer.data(), size_t(std::min<qint64>(left, buffer.size())), from);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        std::vector<iovec> one{iovec{buffer.data(), size_t(n)}};
        if (const int code = writeGathered(fd, one); code != 0) return code;
        from += n;
        left -= n;
    }
    return 0;
}

}  // namespace

namespace {

// A temporary beside `path` holding the parts, written and synced.
struct Temporary {
    Fd fd;
    QByteArray name;
};

// The temporary comes back through t, so the caller can rename it and keep its descriptor. It lies
// in the target's folder because a rename works only within one file system. On failure its name
// is removed before the exception leaves.
void writeTemporary(Temporary& t, const QString& path, const QList<WritePart>& parts, mode_t mode) {
    const QFileInfo info(path);
    t.name = native(info.absolutePath() + u'/' + temporaryPrefix(info.fileName())) + temporarySuffix;
    // Created 0600; kept open as the source of the next write's ranges.
    t.fd.fd = ::mkostemp(t.name.data(), O_CLOEXEC);
    if (t.fd.fd < 0) fail(errno, path);
    // The code is passed by value, so the errno of the failed step survives whatever unlink sets.
    auto abandon = [&](int code) {
        ::unlink(t.name.constData());
        fail(code, path);
    };
    // fchmod sets the mode exactly, without the umask, and before any content is written. The mask
    // drops the set-user-ID, set-group-ID and sticky bits.
    if (::fchmod(t.fd.fd, mode & 0777) != 0) abandon(errno);
    // Gathered writes of the bytes between ranges.
    std::vector<iovec> pending;
    pending.reserve(size_t(parts.size()));
    for (const WritePart& p : parts) {
        if (p.size() == 0) continue;
        if (!p.isRange()) {
            // The entry points into the part's own bytes, so parts must stay alive and unchanged
            // until the next writeGathered. The cast is for iovec's type; writev only reads.
            pending.push_back(iovec{const_cast<char*>(p.bytes.constData()), size_t(p.bytes.size())});
            continue;
        }
        // What was gathered has to go out before the range, as both are written at the
        // descriptor's current position. For "ab", a range and "cd", "ab" is written here and "cd"
        // after the loop.
        if (const int code = writeGathered(t.fd.fd, pending); code != 0) abandon(code);
        if (const int code = copyRange(t.fd.fd, p.range); code != 0) abandon(code);
    }
    if (const int code = writeGathered(t.fd.fd, pending); code != 0) abandon(code);
    // Synced before the rename: otherwise a power cut could leave the new name on a file whose
    // data never reached the disk.
    if (::fsync(t.fd.fd) != 0) abandon(errno);
}

// Makes the changed directory entry durable. Errors are ignored, since the new file is already in
// place by then and the write can no longer be undone.
void syncFolderOf(const QString& path) {
    const Fd folder{::open(native(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0) ::fsync(folder.fd);
}

}  // namespace

std::shared_ptr<const KeptFile> PosixFileWriter::writeRangesAtomically(const QString& path, const QList<WritePart>& parts,
                                                                       mode_t mode) {
    Temporary t;
    writeTemporary(t, path, parts, mode);
    if (const int code = renameDurably(QFile::decodeName(t.name), path); code != 0) {
        ::unlink(t.name.constData());
        fail(code, path);
    }
    // The descriptor follows the file, not its name, so it stays valid after the rename. The
    // KeptFile is made only now because a rename can change the ctime that it records and
    // unchanged() compares.
    return std::make_shared<KeptFile>(t.fd.release());
}

Replacement FileWriter::replaceRangesAtomically(const QString& path, const QList<WritePart>& parts, mode_t mode,
                                                const Expected& expected, const QString& aside) {
    Replacement r;
    // Kept by a second link, so the path goes on naming the old file until the write below
    // replaces it.
    if (const std::optional<FileIdentity> found = identityAt(path); found && !expected(found))
        r.keptAside = keepAside(path, aside, false);
    r.written = writeRangesAtomically(path, parts, mode);
    r.now = r.written ? identityOf(r.written->fd.fd) : identityAt(path);
    return r;
}

// Writes the temporary first, then tries the exchange of names, a rename onto a free name, or a
// checked plain rename, depending on what the path holds and the file system supports. The loop
// repeats only when a file turns up between two of these attempts.
Replacement PosixFileWriter::replaceRangesAtomically(const QString& path, const QList<WritePart>& parts, mode_t mode,
                                                     const Expected& expected, const QString& aside) {
    Temporary t;
    writeTemporary(t, path, parts, mode);
    const QByteArray target = native(path);
    auto abandon = [&](int code) {
        ::unlink(t.name.constData());
        fail(code, path);
    };
    aboutToReplace(path);
    Replacement r;
    for (int tries = 0;; ++tries) {
        if (::renameat2(AT_FDCWD, t.name.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) == 0) {
            // The temporary's name now holds what the path held.
            if (expected(identityAt(QFile::decodeName(t.name)))) {
                ::unlink(t.name.constData());
            } else {
                try {
                    // Moved and not linked, because the temporary's name must vanish as well; the
                    // path itself already names the new file.
                    r.keptAside = keepAside(QFile::decodeName(t.name), aside, true);
                } catch (const FileError&) {
                    // Put back: the other file stays where it was, and this write fails.
                    ::renameat2(AT_FDCWD, t.name.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE);
                    throw;
                }
            }
            break;
        }
        const int code = errno;
        if (code == ENOENT) {
            // Nothing there to exchange with: taken, unless a file came meanwhile.
            if (::renameat2(AT_FDCWD, t.name.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) break;
            // EEXIST means a file appeared after the exchange found none, so the exchange is tried
            // again. After ten rounds in all it gives up with that error.
            if (errno != EEXIST || tries > 8) abandon(errno);
            continue;
        }
        // EINVAL and ENOSYS say that the exchange is not supported here; other errors are real
        // failures.
        if (code != EINVAL && code != ENOSYS) abandon(code);
        // A file system without the exchange: looked at just before the rename.
        if (const std::optional<FileIdentity> found = identityAt(path); found && !expected(found)) {
            try {
                r.keptAside = keepAside(path, aside, false);
            } catch (const FileError& e) {
                abandon(e.code());
            }
        }
        if (::rename(t.name.constData(), target.constData()) != 0) abandon(errno);
        break;
    }
    syncFolderOf(path);
    // Asked of the descriptor and not of the path, which another program may have replaced again
    // since.
    r.now = identityOf(t.fd.fd);
    r.written = std::make_shared<KeptFile>(t.fd.release());
    return r;
}

QString keepAside(const QString& from, const QString& aside, bool move) {
    const QByteArray source = native(from);
    for (int n = 1; n < 1000; ++n) {
        const QString name = aside + (n == 1 ? QString() : u'-' + QString::number(n)) + u".json";
        const QByteArray target = native(name);
        // Both calls fail with EEXIST rather than overwrite, so finding a free name and taking it
        // are one step. With aside "old" the names tried are old.json, old-2.json and so on up to
        // old-999.json.
        const int done = move ? ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE)
                              : ::link(source.constData(), target.constData());
        if (done == 0) return name;
        if (errno != EEXIST) fail(errno, from);
    }
    fail(EEXIST, from);
}

FileIdentity FileIdentity::of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

// The ctime is left out, unlike in KeptFile::unchanged: exchanging or linking a file can change
// it, and an expected file would then no longer be recognised after the exchange.
bool FileIdentity::operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
}

std::optional<FileIdentity> identityAt(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0) return std::nullopt;
    return FileIdentity::of(st);
}

std::optional<FileIdentity> identityOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileIdentity::of(st);
}

// If the descriptor is negative or fstat fails, nothing was recorded and unchanged() answers false
// from then on, so its ranges count as not to be copied.
KeptFile::KeptFile(int descriptor) : fd(descriptor) { m_stated = fd.fd >= 0 && ::fstat(fd.fd, &m_seen) == 0; }

KeptFile::~KeptFile() {
    // Released first, so ownership passes to the closing thread and the descriptor is closed once.
    if (fd.fd >= 0) closer().close(fd.release());
}

bool KeptFile::unchanged() const {
    struct stat now {};
    if (!m_stated || ::fstat(fd.fd, &now) != 0) return false;
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    // The ctime catches a rewrite after which the modification time was set back. It also moves
    // when the file is renamed or linked, which then counts as a change.
    return now.st_size == m_seen.st_size && same(now.st_mtim, m_seen.st_mtim) && same(now.st_ctim, m_seen.st_ctim);
}

QByteArray bytesOf(const WritePart& part) {
    if (!part.isRange()) return part.bytes;
    // Left uninitialized because the read fills it; if the file ends before the range does, the
    // buffer is dropped and EIO thrown, as in copyRange.
    QByteArray out(qsizetype(part.range.length), Qt::Uninitialized);
    bool ended = false;
    if (const int error = readAt(part.range.file->fd.fd, out.data(), part.range.offset, part.range.length, ended))
        throw FileError(error, QString());
    if (ended) throw FileError(EIO, QString());
    return out;
}

mode_t defaultFileMode() {
    // umask can be read only by setting it, so the old value is put back at once. A mask of 0022
    // gives 0644, one of 0077 gives 0600.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::optional<qint64> fileSize(const QString& path) {
    struct stat st {};
    // stat follows a link, so the size is that of the file it leads to; a missing file throws.
    if (::stat(native(path).constData(), &st) != 0) fail(errno, path);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return qint64(st.st_size);
}

// The temporary of a write still going on matches the pattern too, so this must not run beside one
// for the same file.
void removeStaleTemporaries(const QString& folder, const QString& fileName) {
    Fd dirFd{::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dirFd.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        fail(errno, folder);
    }
    const QByteArray prefix = native(temporaryPrefix(fileName));
    removeOwnFiles(dirFd.fd, [&prefix](const char* name) { return isTemporaryName(QByteArray(name), prefix); });
}

// Creates first and examines only on EEXIST, so the usual case needs no check beforehand.
void prepareIsolatedFolder(const QString& path) {
    try {
        makePrivateFolder(path, ExistingFolder::Refuse);
        return;
    } catch (const FileError& e) {
        if (e.code() != EEXIST) throw;
    }
    struct stat st {};
    // lstat looks at the path itself: a link to a folder of this user is refused, not followed.
    if (::lstat(native(path).constData(), &st) != 0) fail(errno, path);
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) fail(EEXIST, path);
    // A folder of ours left by an earlier run with the same process id.
    removeTree(path);
    // Refuses again, so something that took the path after the removal makes this throw instead of
    // being used.
    makePrivateFolder(path, ExistingFolder::Refuse);
}

}  // namespace storage
