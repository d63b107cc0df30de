/*
 * Moves a finished file over its target, then flushes the folder entry that the rename changed.
 */
#include "base/FileWrite.h"

#include "base/FileDescriptor.h"

#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace storage {

int renameDurably(const QString& from, const QString& to) {
    if (::rename(native(from).constData(), native(to).constData()) != 0) return errno;
    // absolutePath() gives a bare file name a folder to open.
    const Fd folder{::open(native(QFileInfo(to).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0) ::fsync(folder.fd);
    return 0;
}

}  // namespace storage
