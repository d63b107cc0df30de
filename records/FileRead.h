#pragma once

// Reading a file that someone outside may have put in our place: only
// regular files, without blocking on FIFOs or devices, and never more than
// a limit. Failures throw FileError (errno).

#include <QByteArray>
#include <QString>

namespace storage {

// Reads a regular file, at most limit + 1 bytes, without blocking on FIFOs or
// devices (they are refused as EINVAL, a folder as EISDIR). A result longer
// than `limit` means the file is over the limit. The result keeps at least
// `readSlack` bytes of room past its end, which the JSON parser reads ahead
// into: it then parses the bytes where they are, with no copy.
QByteArray readCapped(const QString& path, qint64 limit);

constexpr qsizetype readSlack = 64;

}  // namespace storage
