#include "archive/ArchiveFiles.h"

#include "records/CoachError.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace ArchiveFiles {
namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void makePrivateFolder(const QString& path) {
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    qsizetype from = 1;
    for (;;) {
        const qsizetype slash = clean.indexOf(u'/', from);
        const QString level = slash < 0 ? clean : clean.left(slash);
        if (::mkdir(native(level).constData(), 0700) != 0 && errno != EEXIST) throw FileError(errno, level);
        if (slash < 0) break;
        from = slash + 1;
    }
    struct stat st {};
    if (::stat(native(clean).constData(), &st) != 0) throw FileError(errno, clean);
    if (!S_ISDIR(st.st_mode)) throw FileError(ENOTDIR, clean);
    if (::chmod(native(clean).constData(), 0700) != 0) throw FileError(errno, clean);
}

bool createPrivateFile(const QString& path) {
    Fd f{::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (f.fd < 0) return false;
    // The process's umask cannot widen 0600, but it could narrow it.
    return ::fchmod(f.fd, 0600) == 0;
}

void copyPrivateFile(const QString& source, const QString& destination) {
    Fd in{::open(native(source).constData(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw FileError(errno, source);
    Fd out{::open(native(destination).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) throw FileError(errno, destination);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, source);
        }
        if (n == 0) break;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out.fd, buffer + written, size_t(n - written));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw FileError(errno, destination);
            }
            written += w;
        }
    }
    if (::fsync(out.fd) != 0) throw FileError(errno, destination);
    if (::fchmod(out.fd, 0600) != 0) throw FileError(errno, destination);
}

bool exists(const QString& path) {
    struct stat st {};
    return ::stat(native(path).constData(), &st) == 0;
}

RemoveOnExit::~RemoveOnExit() {
    for (const QString& p : m_paths) {
        ::unlink(native(p).constData());
        ::unlink(native(p + u"-journal"_s).constData());
    }
}

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

}  // namespace ArchiveFiles
