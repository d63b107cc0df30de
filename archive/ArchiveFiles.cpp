#include "archive/ArchiveFiles.h"

#include "records/CoachError.h"
#include "records/FileDescriptor.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace ArchiveFiles {
namespace {

using storage::Fd;

QByteArray native(const QString& path) { return QFile::encodeName(path); }

}  // namespace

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
