#include "archive/ArchiveFiles.h"

#include "base/CoachError.h"
#include "base/FileDescriptor.h"
#include "base/PrivateFolders.h"
#include "records/Records.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace ArchiveFiles {
namespace {

using storage::Fd;

using storage::native;

constexpr std::pair<Working, QLatin1StringView> workingPrefixes[] = {
    {Working::Import, QLatin1StringView(".import-")},
    {Working::Readable, QLatin1StringView(".readable-")},
    {Working::Backup, QLatin1StringView(".backup-")},
};

// The files SQLite keeps beside a database: a copy's journal holds its text too.
constexpr QLatin1StringView companions[] = {QLatin1StringView("-journal"), QLatin1StringView("-wal"), QLatin1StringView("-shm")};

// ".<kind>-<UUID>.sqlite", or one of its companions, as workingFile names them.
bool isWorkingName(const char* entry) {
    const QLatin1StringView name(entry);
    for (const auto& [kind, prefix] : workingPrefixes) {
        if (!name.startsWith(prefix)) continue;
        QLatin1StringView rest = name.sliced(prefix.size());
        for (const QLatin1StringView companion : companions)
            if (rest.endsWith(companion)) {
                rest.chop(companion.size());
                break;
            }
        if (!rest.endsWith(QLatin1StringView(".sqlite"))) return false;
        // Exactly the form workingFile writes: upper-case, with hyphens.
        const QString uuid = rest.chopped(7);
        const std::optional<QUuid> id = json::parseUuid(uuid);
        return id && json::uuidText(*id) == uuid;
    }
    return false;
}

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
        for (const QLatin1StringView companion : companions) ::unlink(native(p + companion).constData());
    }
}

QString workingFile(const QString& folder, Working kind) {
    for (const auto& [k, prefix] : workingPrefixes)
        if (k == kind) return folder + u'/' + prefix + json::uuidText(QUuid::createUuid()) + u".sqlite"_s;
    return {};
}

// Every run holds the folder shared. One that can hold it alone for a moment
// knows that no other run is alive (a killed run's hold goes with it), so
// every working copy there is a leftover.
FolderUse::FolderUse(const QString& folder) {
    Fd dir{::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return;  // the run itself reports why it cannot use the folder
    if (::flock(dir.fd, LOCK_EX | LOCK_NB) == 0) storage::removeOwnFiles(dir.fd, isWorkingName);
    int held = 0;
    while ((held = ::flock(dir.fd, LOCK_SH)) != 0 && errno == EINTR) {
    }
    // Where locks are not to be had, nothing was removed and the run goes on.
    if (held == 0) m_hold.fd = dir.release();
}

void removeLeftovers(const QString& folder) { const FolderUse use(folder); }

bool isRegularOrAbsent(const QString& path) {
    struct stat st {};
    if (::stat(native(path).constData(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

}  // namespace ArchiveFiles
