#pragma once

// File-system steps of the store: the atomic replacement of a data file,
// reads capped at a limit (FileRead.h), private folders and their removal
// (PrivateFolders.h), and the isolated folder of the check modes. Failures
// throw FileError (errno).

#include "base/FileRead.h"
#include "base/PrivateFolders.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace storage {

// A file kept open for its ranges, and how it looked when it was opened or
// written. Tandril replaces a file by a rename and never changes it in
// place, but another program may rewrite it where it stands: then it no
// longer looks as it did, and its ranges are not to be copied.
class KeptFile {
public:
    explicit KeptFile(int descriptor);
    ~KeptFile();  // closed on the closing thread (see awaitClosing)
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;
    bool unchanged() const;

    Fd fd;

private:
    struct stat m_seen {};
    bool m_stated = false;
};

// A run of bytes of a file kept open, which a write copies rather than
// encoding it again.
struct FileRange {
    std::shared_ptr<const KeptFile> file;
    qint64 offset = 0;
    qint64 length = 0;
};

// One part of a write: bytes in memory, or a range of an open file.
struct WritePart {
    QByteArray bytes;
    FileRange range;  // when range.file is set

    WritePart() = default;
    WritePart(QByteArray b) : bytes(std::move(b)) {}  // NOLINT: parts are mostly bytes
    WritePart(FileRange r) : range(std::move(r)) {}   // NOLINT
    bool isRange() const { return bool(range.file); }
    qint64 size() const { return isRange() ? range.length : bytes.size(); }
};

qint64 sizeOf(const QList<WritePart>& parts);

// Which file a path names and how it looked: another program that replaces
// it by a rename leaves another inode there, one that rewrites it in place
// another size or modification time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static FileIdentity of(const struct stat& st);
    bool operator==(const FileIdentity& o) const;
};
// What `path` names now, without following a link; nullopt when nothing
// does (or it cannot be examined: the write then reports why).
std::optional<FileIdentity> identityAt(const QString& path);
// The file open at `fd`; nullopt when it cannot be examined.
std::optional<FileIdentity> identityOf(int fd);

// What a replacement (FileWriter::replaceRangesAtomically) did.
struct Replacement {
    std::shared_ptr<const KeptFile> written;  // as writeRangesAtomically hands it back
    std::optional<FileIdentity> now;          // the file written, which the path names
    QString keptAside;                        // where another file found there was kept; empty when none was
};

// Blocks until every kept file let go of so far is closed. Letting go of
// the last one of a replaced history makes the file system free its blocks,
// which takes ext4 here about a third as long as writing it did (7 ms for
// 10 MB): a thread of its own does that, and no save, key or paint waits
// for it unless the disk is short of room (makeRoom).
void awaitClosing();
// Before a write of `bytes` into `folder`: where its file system has less
// room than twice that, waits for the closing (a history being let go of
// gives its room back), so a disk near full never needs room for a third
// copy of the history.
void makeRoom(const QString& folder, qint64 bytes);

// The part's bytes: a range is read (pread). Throws FileError.
QByteArray bytesOf(const WritePart& part);

// The low-level atomic write, a seam so a test can make saves fail. The
// store calls it on the main thread, or on its WriteThread while the main
// thread goes on with the same edit and then waits for it.
class FileWriter {
public:
    virtual ~FileWriter() = default;
    // Writes the bytes to a temporary file in the target's folder, created
    // with `mode` (never wider afterwards), syncs it and renames it over the
    // target. On failure the old target is untouched.
    virtual void writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) = 0;
    // The same for the concatenation of `parts`, without building it in one
    // buffer (a large fresh buffer per keystroke costs more than the write).
    virtual void writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode);
    // The same for parts of which some are ranges of open files. Hands back
    // the written file open for reading when the writer keeps it, so that
    // each part is then its range at the part's offset; null otherwise. By
    // default the ranges are read and writePartsAtomically writes.
    virtual std::shared_ptr<const KeptFile> writeRangesAtomically(const QString& path, const QList<WritePart>& parts,
                                                                  mode_t mode);
    // Whether what a path names (nullopt: nothing) is a file the writer may
    // replace: one its own side wrote or read there.
    using Expected = std::function<bool(const std::optional<FileIdentity>&)>;
    // writeRangesAtomically that drops no file of someone else: a file at
    // `path` that is not `expected` stays, at the first free name of
    // `aside` + ".json", `aside` + "-2.json", … beside it. Throws FileError,
    // leaving the path as it was, when it cannot be kept. By default the
    // path is looked at before writeRangesAtomically.
    virtual Replacement replaceRangesAtomically(const QString& path, const QList<WritePart>& parts, mode_t mode,
                                                const Expected& expected, const QString& aside);
    // Called on the thread that is about to block until a write of this
    // writer, running on a WriteThread, has ended (a test watches for it).
    virtual void writeAwaited() {}
};

// One write at a time on a thread of its own, for an edit whose handling
// goes on (laying out its text) while the disk takes the save, and waits for
// it before it returns. The thread starts with the first write.
class WriteThread {
public:
    WriteThread() = default;
    WriteThread(const WriteThread&) = delete;
    WriteThread& operator=(const WriteThread&) = delete;
    ~WriteThread();  // waits for a write in flight

    // Runs `write` on the thread. The write before it must have been waited for.
    void start(std::function<void()> write);
    // Started and not yet waited for (ended or not).
    bool inFlight() const { return m_inFlight; }
    // Blocks until the write in flight has ended and hands back its failure
    // (none when it succeeded, or when nothing was in flight).
    std::exception_ptr wait();

private:
    void run();

    bool m_inFlight = false;  // read and written by the starting thread only
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_job;  // started, not yet taken up by the thread
    bool m_writing = false;       // started, not yet ended
    bool m_stopping = false;
    std::exception_ptr m_failure;
    std::thread m_thread;
};

// Ranges are copied through memory, a megabyte at a time: a keystroke's save
// of a 10 or 50 MB history took about 1.4 times as long through
// copy_file_range on ext4.
class PosixFileWriter : public FileWriter {
public:
    void writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) override;
    void writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode) override;
    // Keeps the written file (its temporary's descriptor, O_CLOEXEC).
    std::shared_ptr<const KeptFile> writeRangesAtomically(const QString& path, const QList<WritePart>& parts,
                                                          mode_t mode) override;
    // The temporary takes the path's place in one exchange of the two names,
    // so what it displaced is looked at after it is out of the way: a file
    // that another program renames there at any moment is kept.
    Replacement replaceRangesAtomically(const QString& path, const QList<WritePart>& parts, mode_t mode, const Expected& expected,
                                        const QString& aside) override;

protected:
    // Called with the temporary written and synced, just before it takes
    // the path's place (a test renames another file there).
    virtual void aboutToReplace(const QString& path) { (void)path; }
};

// Keeps the file named `from` at the first free name of `aside` + ".json",
// `aside` + "-2.json", …: by a rename when `move`, else by a second link.
// The name taken; throws FileError.
QString keepAside(const QString& from, const QString& aside, bool move);

// The mode of new files under the process's umask (0666 & ~umask).
mode_t defaultFileMode();

// Size of a file, or none when the file system does not report one (not a
// regular file). Throws when the file cannot be examined.
std::optional<qint64> fileSize(const QString& path);

// Removes the temporaries that writeAtomically leaves behind when it is
// killed midway (".<fileName>.XXXXXX" in the same folder): regular files of
// exactly that name pattern owned by this user, never following a link.
// Anything else is left alone; a missing folder is fine.
void removeStaleTemporaries(const QString& folder, const QString& fileName);

// Makes the isolated folder of the check modes: created exclusively with
// 0700. An existing path is refused unless it is a real folder owned by this
// user, which is then removed (without following links) and made afresh.
void prepareIsolatedFolder(const QString& path);

}  // namespace storage
