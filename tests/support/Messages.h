#pragma once

// Building the messages of a conversation in a test.

#include "records/Records.h"

#include <optional>

inline ChatMessage message(const QString& role, const QString& text, std::optional<QString> state = std::nullopt) {
    ChatMessage m;
    m.role = role;
    m.text = text;
    m.generationState = std::move(state);
    return m;
}
