#pragma once

// The fast reader of history files and backups: the same strict rules as the
// Qt readers in Records.cpp, without building a QJsonDocument first.

#include "records/Records.h"

#include <QByteArray>

namespace json {
// Decodes one ConversationSnapshot object, or (with allowBareList) the older
// bare list of conversations; the version is not checked here. Throws
// DecodingError; a bare list that fails reports the snapshot form's error.
ConversationSnapshot readSnapshot(const QByteArray& bytes, bool allowBareList);
// The same through QJsonDocument, for the one form only Qt reads: a lone
// surrogate escape ("\ud800"), which Qt's own writer produces.
ConversationSnapshot readSnapshotWithQt(const QByteArray& bytes, bool allowBareList);
}  // namespace json
