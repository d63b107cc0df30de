#pragma once

// --persistence-check PHASE ROOT: the history survives real process ends.
// Phases "seed", "restore", "failure" and "empty" run one per launch over the
// history file "conversations.json" in ROOT, each expecting what the one
// before left; "routes" runs the usability and app-status checks instead.

#include <QString>

namespace PersistenceSelfCheck {

// Runs on the main thread. Throws CoachError with the failing step's text;
// file-system failures of the check's own steps pass through as FileError.
void run(const QString& resources, const QString& phase, const QString& root);


}  // namespace PersistenceSelfCheck
