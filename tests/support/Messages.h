#pragma once

// Building the messages of a conversation in a test.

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
