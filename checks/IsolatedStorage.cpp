#include "checks/IsolatedStorage.h"

#include "records/CoachError.h"
#include "store/AppStore.h"
#include "store/StorageFiles.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace isolated {

void createPrivateFolder(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // mkdir never follows a link at the final component: an existing path of
    // any kind fails with EEXIST.
    if (::mkdir(native.constData(), 0700) != 0) throw FileError(errno, path);
    // The umask may have narrowed the mode; widen it back through a handle on
    // the folder just made, never through a path that could be swapped.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        ::rmdir(native.constData());
        throw FileError(code, path);
    }
    const int result = ::fchmod(fd, 0700);
    const int code = errno;
    ::close(fd);
    if (result != 0) {
        ::rmdir(native.constData());
        throw FileError(code, path);
    }
}

PrivateFolder::PrivateFolder(QString path) : m_path(std::move(path)) { createPrivateFolder(m_path); }

PrivateFolder::~PrivateFolder() {
    try {
        storage::removeTree(m_path);
    } catch (...) {
        // The clean-up ignores failures.
    }
}

QString suitePath(const QString& name) {
    return QFileInfo(AppStore::standardSettingsPath()).absolutePath() + u'/' + name + u".conf"_s;
}

Suite::Suite(const QString& name) : m_settings(std::make_shared<QSettings>(suitePath(name), QSettings::IniFormat)) {}

Suite::~Suite() { remove(); }

void Suite::remove() {
    // Emptied and synced first, so that no later sync (the store holds the
    // same object) writes the file again.
    m_settings->clear();
    m_settings->sync();
    QFile::remove(m_settings->fileName());
}

}  // namespace isolated
