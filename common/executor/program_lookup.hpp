#pragma once
// Finding a helper program (xdelta3) that zarn may run. The current folder is never searched: a
// program planted there by another account would run with zarn's rights. A program, or a folder
// on the way to it, that another account can change is refused for the same reason.

#include <filesystem>
#include <string>

#include "common/core/error.hpp"

namespace executor {

// The folder that holds the running program.
core::Result<std::filesystem::path> OwnFolder();

// Looks for `name` in `ownFolder` (the folder of zarn itself, see OwnFolder), then in the
// absolute folders of PATH in their order; empty and relative PATH entries (which mean the
// current folder) are passed over. The first regular file found is checked with
// CheckNotWritableByOthers.
core::Result<std::filesystem::path> FindInstalledProgram(const std::string& name,
                                                         const std::filesystem::path& ownFolder);

// Fails when another account could change `program`: where the system has owners and modes, when
// the file or any folder above it is writable by its group or by everybody (a folder with the
// sticky bit, like /tmp, only lets each account replace its own files), or belongs to an
// account that is neither this process's nor root's. Windows keeps no such modes; nothing is
// checked there.
core::Status CheckNotWritableByOthers(const std::filesystem::path& program);

}  // namespace executor
