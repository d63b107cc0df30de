#pragma once

// The stored form of a consultation, written directly: byte for byte what
// QJsonDocument writes for json::toJson(c.storageCopy()) (compact, keys
// sorted), without building the JSON tree or copying the consultation. It
// comes in pieces around the draft, so a keystroke re-encodes the draft alone.

#include "records/Records.h"

#include <QByteArray>
#include <QStringView>

#include <optional>

namespace storedform {

struct Pieces {
    QByteArray head;   // from "{" to the key before "savedDraft"
    QByteArray draft;  // ",\"savedDraft\":…", empty when there is none
    QByteArray tail;   // ",\"updatedAt\":…}"
};

// Everything but the draft piece.
Pieces encodeAroundDraft(const Conversation& c);
QByteArray encodeDraft(const std::optional<QString>& draft);
// All three pieces.
Pieces encode(const Conversation& c);

// The three pieces one after the other at the end of `out`, without a
// buffer of their own each; their lengths.
struct Lengths {
    qsizetype head = 0, draft = 0, tail = 0;
};
Lengths encodeInto(QByteArray& out, const Conversation& c);
// Pieces that point into `bytes` from `at` (no copy): `bytes` must outlive
// them and stay unchanged.
Pieces piecesIn(const QByteArray& bytes, qsizetype at, const Lengths& n);

// Qt's writer's forms of a string (quoted, escaped) and of a double.
void appendString(QByteArray& out, QStringView text);
void appendDouble(QByteArray& out, double value);

}  // namespace storedform
