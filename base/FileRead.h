#pragma once

// Reading a file that someone outside may have put in our place: only
// regular files, without blocking on FIFOs or devices, and never more than
// a limit. Failures throw FileError (errno).

#include "base/FileDescriptor.h"

#include <QByteArray>
#include <QString>

#include <limits>

namespace storage {

// No limit but the memory's.
constexpr qint64 noLimit = std::numeric_limits<qint64>::max() - 1;

// Opens for reading without blocking: a FIFO without a writer must not hang
// the caller. What was opened may be anything; read it with readRegular.
Fd openForReading(const QString& path);

// Reads an opened file from where it stands, when it is a regular file (FIFOs
// and devices are refused as EINVAL, a folder as EISDIR), at most limit + 1
// bytes: a result longer than `limit` means the file is over the limit. The
// result keeps at least `readSlack` bytes of room past its end, which the
// JSON parser reads ahead into: it then parses the bytes where they are,
// with no copy.
QByteArray readRegular(const Fd& file, const QString& path, qint64 limit);

// openForReading, then readRegular.
QByteArray readCapped(const QString& path, qint64 limit);

constexpr qsizetype readSlack = 64;

// Reads [at, at + n) of `fd` into `into` with pread, which leaves the file's
// position alone: 0 or the errno; `ended` when the file ended first.
int readAt(int fd, char* into, qint64 at, qint64 n, bool& ended);

}  // namespace storage
