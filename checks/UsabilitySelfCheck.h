#pragma once

// --usability-check (first half): private reference material never shows in
// what is displayed, exported or saved; legacy excerpt blocks stay hidden;
// saved drafts survive selection, saving and deletion. One real store on
// isolated storage, no model request.

#include <QString>

namespace UsabilitySelfCheck {

// The marker placed in private material; it must never come out.
inline constexpr char16_t sentinel[] = u"PRIVATE_TRANSCRIPT_SENTINEL_48120";

// Runs on the main thread. Throws CoachError with the failing step's text;
// errors of encoding, of reading the saved file and of the store's storage
// check pass through unchanged.
void run(const QString& resources);

}  // namespace UsabilitySelfCheck
