/*
 * Builds AppStore instances for the checks and supplies the file helpers they need, several of
 * them written directly on system calls. Each builder fills an AppStoreSetup. isolatedStore and
 * storeOn take their arguments from one process-wide list, so setCommandLine has to run before
 * them, while httpFixtureStore is handed its own. Failed system calls surface as a FileError
 * carrying errno, except in the folder probe, which throws a CoachError with the reason in words.
 */
#include "checks/SelfCheckSupport.h"

#include "base/CoachError.h"
#include "base/FileDescriptor.h"
#include "base/FileRead.h"
#include "model/CoachClient.h"
#include "store/StandardModelServices.h"

#include <QFile>
#include <QJsonDocument>
#include <QUrl>
#include <QUuid>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace selfcheck {

namespace {
// A function-local static is built on first use, so it does not depend on the initialisation order
// of other files. It is returned by reference so that setCommandLine can assign through it; until
// then the list is empty.
QStringList& commandLine() {
    static QStringList arguments;
    return arguments;
}
}  // namespace

void setCommandLine(QStringList arguments) { commandLine() = std::move(arguments); }

std::unique_ptr<AppStore> isolatedStore(const QString& resources) {
    AppStoreSetup setup;
    setup.resources = resources;
    setup.arguments = commandLine();
    return std::make_unique<AppStore>(std::move(setup));
}

std::unique_ptr<AppStore> storeOn(const QString& resources, const QString& folder, const std::shared_ptr<QSettings>& settings,
                                  std::shared_ptr<storage::FileWriter> writer) {
    AppStoreSetup setup;
    setup.resources = resources;
    setup.storageFolder = folder;
    setup.defaults = settings;
    setup.arguments = commandLine();
    setup.services.writer = std::move(writer);
    return std::make_unique<AppStore>(std::move(setup));
}

QByteArray readFile(const QString& path) { return storage::readCapped(path, storage::noLimit); }

// Writes into the existing file rather than replacing it, so its inode and permissions stay; mode
// 0600 counts only when the file has to be created. O_TRUNC empties it first, so a failure part
// way leaves a short file.
void overwriteFile(const QString& path, const QByteArray& bytes) {
    const QByteArray native = QFile::encodeName(path);
    storage::Fd file(::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.fd < 0) throw FileError(errno, path);
    qsizetype done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than offered: if it takes 4 of 10, the next call offers the
        // remaining 6 from offset 4.
        const ssize_t n = ::write(file.fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            // An interrupted call wrote nothing, so the same range is offered again.
            if (errno == EINTR) continue;
            throw FileError(errno, path);
        }
        done += n;
    }
    // A failed close may be the first word of a failed write.
    if (::close(file.release()) != 0) throw FileError(errno, path);
}

unsigned permissionBits(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) throw FileError(errno, path);
    // The mask drops the file type: a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
}

void setImmutable(const QString& path, bool on) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
    // FIFO.
    const storage::Fd file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) throw FileError(errno, path);
    int flags = 0;
    // FS_IOC_SETFLAGS replaces the whole set, so the current flags are read first and only the
    // immutable bit is changed.
    if (::ioctl(file.fd, FS_IOC_GETFLAGS, &flags) != 0) throw FileError(errno, path);
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(file.fd, FS_IOC_SETFLAGS, &flags) != 0) throw FileError(errno, path);
}

std::unique_ptr<AppStore> httpFixtureStore(const QString& resources, const QString& folder,
                                           const std::shared_ptr<QSettings>& settings, const QStringList& arguments) {
    AppStoreSetup setup;
    setup.resources = resources;
    setup.storageFolder = folder;
    setup.defaults = settings;
    setup.arguments = arguments;
    setup.services.http = std::make_shared<CoachClientService>();
    return std::make_unique<AppStore>(std::move(setup));
}

bool isLoopbackFixture(const QString& endpoint) {
    const QUrl url(endpoint, QUrl::StrictMode);
    // The parse only settles that there is a valid URL with a host. The comparison uses typedHost
    // on the original text, because QUrl can normalise a short IPv4 spelling.
    return url.isValid() && !url.host().isEmpty() && CoachClient::typedHost(endpoint) == u"127.0.0.1"_s;
}

std::optional<ModelConfiguration> savedCodexConfiguration() {
    const QSettings settings(AppStore::standardSettingsPath(), QSettings::IniFormat);
    std::optional<ModelConfiguration> saved = AppStore::storedConfiguration(settings);
    // A missing configuration and one for another provider both give nullopt, so a caller cannot
    // tell them apart.
    if (!saved || saved->provider != ModelProvider::Codex) return std::nullopt;
    return saved;
}

void writeJsonAtomically(const QString& path, const QJsonObject& object) {
    // QJsonObject keeps its keys sorted, so the text comes out in key order.
    storage::PosixFileWriter().writeAtomically(path, QJsonDocument(object).toJson(QJsonDocument::Indented),
                                               storage::defaultFileMode());
}

void requireWritableFolder(const QString& folder) {
    const QString probe = folder + u"/.tandril-write-probe-"_s + json::uuidText(QUuid::createUuid());
    const QByteArray native = QFile::encodeName(probe);
    // O_EXCL and a fresh UUID ensure the probe is a new file, so the unlink below cannot remove
    // anything that was there before.
    const storage::Fd made(::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.fd < 0) throw CoachError(u"检查文件夹无法写入（"_s + folder + u"）："_s + describeErrno(errno));
    if (::unlink(native.constData()) != 0)
        throw CoachError(u"检查文件夹无法写入（"_s + folder + u"）："_s + describeErrno(errno));
}

}  // namespace selfcheck
