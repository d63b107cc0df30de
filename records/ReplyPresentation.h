#pragma once

// Turns one model reply into what the user sees: the visible text, the
// ready-to-send candidates, the commentary and the memory suggestions.

#include "records/Records.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

struct ReplyCandidate {
    qint64 id = 0;
    QString label;
    QString text;

    bool operator==(const ReplyCandidate& o) const = default;
};

struct ReplyPresentation {
    QString visibleText;
    QList<ReplyCandidate> candidates;
    QString commentary;
    QList<RelationshipMemory> memorySuggestions;

    // The reply without its memory-suggestion block, trimmed; a reply still
    // streaming never shows the start of the tag.
    static QString visiblePartial(const QString& raw);

    static ReplyPresentation parse(const QString& raw, const QString& sourceQuestion,
                                   const std::optional<QUuid>& sourceMessageID = std::nullopt);
};
