#pragma once
// Files and folders that this program keeps for itself below a folder it owns (an installation's
// metadata folder). Other accounts may be able to write there (a shared installation), so a
// symbolic link found where this program writes is never followed: whoever planted it would
// choose which file outside gets overwritten. On Windows, symbolic links and junctions (the
// reparse points that redirect) count as links.

#include <filesystem>

#include "common/files/files.hpp"

namespace files {

// Makes `path` and its missing parents below `root` as real folders; `root` itself is made as by
// MkdirAll (the user may reach it through a link of their choosing). Below `root` a link in the
// way is removed and a folder made in its place; anything else that is not a folder fails with
// an error naming it. `path` must be `root` or lie below it.
Status MkdirOwn(const fs::path& root, const fs::path& path, unsigned permission);

// Opens a file with open(2) flags without following a link at its name: with O_CREAT a link
// found there is removed and the file created in its place, without O_CREAT the open fails.
// Anything but a regular file (a folder, a pipe, a device) is refused with an error naming it.
Result<File> OpenOwn(const fs::path& name, int flags, unsigned permission);

// Makes the folder `path` (its parent must exist) only if nothing holds the name yet; a name
// already taken, by a folder, a file or a link, fails with an error whose code is file_exists.
Status MkdirExclusive(const fs::path& path, unsigned permission);

// Removes a link found where this program keeps its own files; the error names it.
Status RemovePlantedLink(const fs::path& path);

}  // namespace files
