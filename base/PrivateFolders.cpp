#include "base/PrivateFolders.h"

#include "base/CoachError.h"
#include "base/FileDescriptor.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace storage {

namespace {

[[noreturn]] void fail(int code, const QString& path) { throw FileError(code, path); }

void removeEntries(int dirFd, const QString& where);

void removeAt(int parentFd, const char* name, const QString& where) {
    struct stat st {};
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail(errno, where);
    }
    if (S_ISDIR(st.st_mode)) {
        int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fail(errno, where);
        removeEntries(fd, where);  // takes the descriptor
        if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno, where);
    } else if (::unlinkat(parentFd, name, 0) != 0 && errno != ENOENT) {
        fail(errno, where);
    }
}

void removeEntries(int dirFd, const QString& where) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        int code = errno;
        ::close(dirFd);
        fail(code, where);
    }
    // Collect first: removing while reading a directory stream is unspecified.
    QList<QByteArray> names;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (qstrcmp(e->d_name, ".") == 0 || qstrcmp(e->d_name, "..") == 0) continue;
        names.append(QByteArray(e->d_name));
    }
    try {
        for (const QByteArray& n : names) removeAt(::dirfd(dir), n.constData(), where);
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
}

}  // namespace

void makePrivateFolder(const QString& path, ExistingFolder existing) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QList<QString> parts = absolute.split(u'/', Qt::SkipEmptyParts);
    // The root is nobody's private folder.
    if (parts.isEmpty()) fail(EEXIST, absolute);
    QString current;
    bool created = false;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        current += u'/' + parts[i];
        created = ::mkdir(native(current).constData(), 0700) == 0;
        if (created) continue;
        const int code = errno;
        if (i + 1 == parts.size()) {
            // mkdir never follows a link at the last level: any existing
            // path fails; a reused one is examined below, through a handle.
            if (existing == ExistingFolder::Refuse) fail(code, current);
            break;
        }
        // A level that exists may still refuse mkdir with another error (a
        // read-only disk, a parent we cannot write).
        struct stat st {};
        if (::stat(native(current).constData(), &st) != 0) fail(code, current);
        if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, current);
    }
    // Parents may be links (a home on another disk); the folder itself may
    // not, or its files would land wherever the link points.
    Fd folder{::open(native(current).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (folder.fd < 0) fail(errno == ELOOP ? ENOTDIR : errno, absolute);
    // mkdir honours the umask, so a folder made here is set to 0700. An
    // existing one only loses what others may do: what its owner chose
    // stays, so a folder the user made read-only is not made writable again.
    // The mode is set through the handle, never through a path that could be
    // swapped.
    struct stat st {};
    if (::fstat(folder.fd, &st) != 0) fail(errno, absolute);
    const mode_t wanted = created ? 0700 : st.st_mode & 0700;
    if ((st.st_mode & 07777) != wanted && ::fchmod(folder.fd, wanted) != 0) {
        const int code = errno;
        // A folder made here and left wider is not left behind.
        if (created) ::rmdir(native(current).constData());
        fail(code, absolute);
    }
}

void removeTree(const QString& path) {
    const QFileInfo info(QFileInfo(path).absoluteFilePath());
    Fd parent{::open(native(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (parent.fd < 0) {
        if (errno == ENOENT) return;
        fail(errno, info.absoluteFilePath());
    }
    removeAt(parent.fd, native(info.fileName()).constData(), info.absoluteFilePath());
}

void removeOwnFiles(int folderFd, const std::function<bool(const char* name)>& matches) {
    // Listed through a descriptor of its own, which closedir takes.
    const int listed = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return;
    }
    QList<QByteArray> names;
    while (dirent* e = ::readdir(dir))
        if (matches(e->d_name)) names.append(QByteArray(e->d_name));
    ::closedir(dir);
    const uid_t me = ::geteuid();
    for (const QByteArray& name : std::as_const(names)) {
        struct stat st {};
        if (::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == me) ::unlinkat(folderFd, name.constData(), 0);
    }
}

bool removeTreeQuietly(const QString& path) noexcept {
    try {
        removeTree(path);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace storage
