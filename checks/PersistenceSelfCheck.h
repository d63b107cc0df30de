#pragma once

// --persistence-check PHASE ROOT: the history survives real process ends.
// Phases "seed", "restore", "failure" and "empty" run one per launch over the
// history file "conversations.json" in ROOT, each expecting what the one
// before left; "routes" runs the usability and app-status checks instead.

#include "store/AppStore.h"

#include <QString>

#include <memory>
#include <vector>

namespace PersistenceSelfCheck {

// The stores a phase opened, still open.
using OpenStores = std::vector<std::unique_ptr<AppStore>>;

// Runs on the main thread. Throws CoachError with the failing step's text;
// file-system failures of the check's own steps pass through as FileError.
// The stores come back open: the launcher ends the process with them, so
// nothing a store does when it closes can stand between a phase's edits and
// the next launch that judges them. `writer` replaces the stores' atomic
// writer (tests).
OpenStores run(const QString& resources, const QString& phase, const QString& root,
               const std::shared_ptr<storage::FileWriter>& writer = {});

}  // namespace PersistenceSelfCheck
