#pragma once

// Lengths in characters (extended grapheme clusters) that the store, the
// prompts and the views hold alike.

#include <QtGlobal>

namespace limits {
// A confirmed relationship memory.
inline constexpr qsizetype memoryText = 120;
// A question: the draft sent, and a chat text imported into it.
inline constexpr qsizetype questionText = 40000;
}  // namespace limits
