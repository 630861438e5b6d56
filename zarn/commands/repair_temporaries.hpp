#pragma once
// The temporary files and links a repair writes beside the entries it replaces, each named
// ".NAME.<16 hex digits>.tmp" after the entry NAME, and renamed over the entry once complete. A
// repair that was killed leaves them behind: the next repair removes them, and verify reports
// them until then. Only names made after an entry of the version's complete manifest, in that
// entry's own folder, count; nothing else in the installation is touched.

#include <filesystem>
#include <vector>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"

namespace commands {

// The temporaries found in the folders of the manifest's entries below `root`. A folder that is
// a link, or not there, is not looked into.
std::vector<std::filesystem::path> FindRepairTemporaries(const std::filesystem::path& root,
                                                         const manifest::Manifest& complete);

// Removes them; returns how many there were.
core::Result<std::size_t> RemoveRepairTemporaries(const std::filesystem::path& root,
                                                  const manifest::Manifest& complete);

}  // namespace commands
