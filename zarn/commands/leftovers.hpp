#pragma once
// The working folders a run makes in the application folder and removes as it ends: the
// extraction folder "t<digits>" (also the repair's scratch folder), the decoder's staging folder
// "TempPatch<digits>" and the metadata download's "staging<digits>". A run that was killed
// leaves them behind. Under the installation's lock no other run is using them, so the next run
// that changes the installation removes them, and verify reports them. So does a downloaded
// update patch into the installed version, which a run that completed its update and then failed
// to remove it leaves behind (the version's full-install patch, which heal uses, is none).

#include <filesystem>
#include <vector>

#include "common/core/error.hpp"

namespace commands {

// The leftover working folders in an application folder, by name. A folder that holds a
// version's "complete" folder is a version's own folder, whatever its name, and never counts.
std::vector<std::filesystem::path> FindLeftovers(const std::filesystem::path& appFolder);

// Removes them; returns how many there were.
core::Result<std::size_t> RemoveLeftovers(const std::filesystem::path& appFolder);

}  // namespace commands
