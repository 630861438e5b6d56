#pragma once
// The two questions the bootstrapper asks the file system beyond plain reads: where its own
// executable lives, and whether a path is there.

#include <filesystem>

#include "common/core/error.hpp"

namespace fennick::fsutils {

// The directory holding the running program's executable file.
core::Result<std::filesystem::path> Current();

// True unless asking the file system about the path says that it does not exist. A path that
// cannot be inspected for another reason (no permission, for one) counts as existing.
bool Exists(const std::filesystem::path& path);

}  // namespace fennick::fsutils
