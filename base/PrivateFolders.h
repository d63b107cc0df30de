#pragma once

// Folders only this user may enter, and their removal, for every layer that
// keeps files: made level by level with 0700, never accepting a symbolic link
// in place of the folder itself, and removed without ever following a link
// out of the tree. Failures throw FileError (errno).

#include <QString>

#include <functional>

namespace storage {

enum class ExistingFolder {
    Reuse,   // an existing folder is kept; group and others lose their access
    Refuse,  // the folder must be new: any existing path fails with EEXIST
};

// Creates the folder, and every missing parent, with 0700; a folder made here
// ends 0700 whatever the umask, and an existing one keeps only its owner's
// bits. A symbolic link or anything but a folder in its place fails with
// ENOTDIR (or EEXIST when existing folders are refused).
void makePrivateFolder(const QString& path, ExistingFolder existing = ExistingFolder::Reuse);

// Removes a file or folder tree without following symbolic links: a link is
// removed itself, its target never. A missing path is fine.
void removeTree(const QString& path);

// removeTree for the clean-ups that have nowhere to report a failure; false
// when something was left.
bool removeTreeQuietly(const QString& path) noexcept;

// Removes, quietly, the regular files of this user in an open folder whose
// names match: leftovers of killed writes. A link or another user's file of
// the same name is left alone; the descriptor stays the caller's.
void removeOwnFiles(int folderFd, const std::function<bool(const char* name)>& matches);

}  // namespace storage
