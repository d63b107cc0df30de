#pragma once

// Building the messages and memories of a conversation in a test.

#include "records/Records.h"

#include <optional>

inline ChatMessage message(OpenEnum<MessageRole> role, const QString& text,
                           std::optional<OpenEnum<GenerationState>> state = std::nullopt) {
    ChatMessage m;
    m.role = role;
    m.text = text;
    m.generationState = std::move(state);
    return m;
}

inline RelationshipMemory memory(const QString& text, const QString& kind = QStringLiteral("fact")) {
    RelationshipMemory m;
    m.text = text;
    m.kind = kind;
    return m;
}
