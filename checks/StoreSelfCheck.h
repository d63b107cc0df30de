#pragma once

// The store stage of --self-check: automatic saving of a fresh consultation,
// a profile edit with an explicit save, the Markdown export, deletion, and the
// store's own check and removal of its isolated storage.

#include <QString>

namespace StoreSelfCheck {
// Runs on the main thread. Throws CoachError with the failing step's text;
// errors of the store's storage check pass through unchanged.
void run(const QString& resources);
}  // namespace StoreSelfCheck
