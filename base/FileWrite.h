#pragma once

// The last step of every atomic replacement (a data file written to a
// temporary, a database built beside the one it replaces).

#include <QString>

namespace storage {

// Renames `from` to `to`, replacing it, and syncs the folder so that the
// rename outlives a crash (a folder that cannot be synced is no failure).
// 0, or the rename's errno (nothing is changed then).
int renameDurably(const QString& from, const QString& to);

}  // namespace storage
