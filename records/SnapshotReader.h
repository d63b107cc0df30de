#pragma once

// The fast reader of history files and backups: the same strict rules as the
// Qt readers in Records.cpp, without building a QJsonDocument first.

#include "records/Records.h"

#include <QByteArray>

#include <memory>
#include <optional>

namespace json {
// Decodes one ConversationSnapshot object, or (with allowBareList) the older
// bare list of conversations; the version is not checked here. Throws
// DecodingError; a bare list that fails reports the snapshot form's error.
ConversationSnapshot readSnapshot(const QByteArray& bytes, bool allowBareList);
// The same through QJsonDocument, for the one form only Qt reads: a lone
// surrogate escape ("\ud800"), which Qt's own writer produces.
ConversationSnapshot readSnapshotWithQt(const QByteArray& bytes, bool allowBareList);

// The first screen (as SnapshotParse::firstScreen reads it) of the history
// file open at `fd`, `size` bytes long, read where it stands without
// reading the whole: the file's position is left alone. nullopt when it
// cannot be told that way (an unusual form, a fault of any kind, a file cut
// short), and the whole file must be read.
std::optional<ConversationSnapshot> readFirstScreenInPlace(int fd, qint64 size, bool allowBareList);

// A history decoded in two steps, so that a window can show what its first
// screen needs before the rest is parsed and decoded. The first step skips
// what it does not show and leaves the grammar of the rest unchecked; the
// second parses the whole. Every value either step reads is read by the
// rules of readSnapshot, so a first screen that fails means a whole read
// that fails; a first screen that succeeds may still be followed by a
// whole read that fails.
class SnapshotParse {
public:
    SnapshotParse(const QByteArray& bytes, bool allowBareList);
    ~SnapshotParse();
    SnapshotParse(const SnapshotParse&) = delete;
    SnapshotParse& operator=(const SnapshotParse&) = delete;

    // Every relationship in order without its messages, attachment and
    // waiting memories, but the selected one (or else the first) whole.
    // Throws DecodingError.
    ConversationSnapshot firstScreen();
    // Everything, as readSnapshot reads it (throws DecodingError for what
    // the JSON grammar refuses, too). The parse's buffers are freed.
    ConversationSnapshot decode();

private:
    struct State;
    std::unique_ptr<State> d;
};
}  // namespace json
