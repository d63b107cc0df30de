#pragma once

// The fast reader of history files and backups: the same strict rules as the
// Qt readers in Records.cpp, without building a QJsonDocument first.

#include "records/OutlineScan.h"
#include "records/Records.h"

#include <QByteArray>

#include <optional>

namespace json {
// Decodes one ConversationSnapshot object, or (with allowBareList) the older
// bare list of conversations; the version is not checked here. Throws
// DecodingError; a bare list that fails reports the snapshot form's error.
// Each relationship is parsed on its own, so the parser's buffers are as
// large as the largest one, not as the file; a file the outline scan cannot
// split, and every file that fails, is parsed whole instead.
ConversationSnapshot readSnapshot(const QByteArray& bytes, bool allowBareList);
// The two ways readSnapshot reads, for the tests that hold them to one
// result: relationship by relationship (nullopt where the whole parse must
// decide), and in one parse of the whole.
std::optional<ConversationSnapshot> readSnapshotInParts(const QByteArray& bytes, bool allowBareList,
                                                        qint64 partSize = outline::partSize);
ConversationSnapshot readSnapshotInOneParse(const QByteArray& bytes, bool allowBareList);
// The same through QJsonDocument, for the one form only Qt reads: a lone
// surrogate escape ("\ud800"), which Qt's own writer produces.
ConversationSnapshot readSnapshotWithQt(const QByteArray& bytes, bool allowBareList);

// The first screen of the history file open at `fd`, `size` bytes long:
// every relationship in order without its messages, attachment and waiting
// memories, but the selected one (or else the first) whole. Read where it
// stands without reading the whole, skipping what it does not show and
// leaving the grammar of that unchecked: the file's position is left alone.
// Every value it reads is read by the rules of readSnapshot, so a file
// whose whole read succeeds has this first screen, or nullopt; nullopt when
// it cannot be told that way (an unusual form, a fault of any kind, a file
// cut short), and the whole file must be read.
std::optional<ConversationSnapshot> readFirstScreenInPlace(int fd, qint64 size, bool allowBareList,
                                                           qint64 partSize = outline::partSize);
// The whole of the history file open at `fd`, `size` bytes long, as
// readSnapshotInParts reads it, each relationship's bytes read from where
// it stands, so the file is never in memory whole; `bare` tells the older
// bare list. Nullopt where the whole parse must decide (any fault, an
// unusual form, a file cut short): then read it whole with readSnapshot.
std::optional<ConversationSnapshot> readSnapshotInPlace(int fd, qint64 size, bool allowBareList, bool* bare = nullptr,
                                                        qint64 partSize = outline::partSize);
}  // namespace json
