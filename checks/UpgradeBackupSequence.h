#pragma once

// The backup-and-restore stage of the upgrade check's mode "domain": a
// reload marks a half-written answer interrupted, a cancelled restore
// changes nothing, a confirmed one brings back selection, draft, attachment,
// voice and memory, the before-restore copy is owner-only, a restore onto a
// locked history file changes nothing, duplicate ids are refused, and a
// streamed answer never shows a beginning of a private string.

#include <functional>
#include <memory>

#include <QString>

class AppStore;

namespace UpgradeBackupSequence {

// A second store over the same folder and settings (a reload).
using StoreMaker = std::function<std::unique_ptr<AppStore>()>;

// Runs on the store the upgrade check made. The history file's immutable
// flag, once set, is cleared again on every way out; a flag that cannot be
// set fails the sequence with the system's error.
void run(AppStore& store, const StoreMaker& reopen);

}  // namespace UpgradeBackupSequence
