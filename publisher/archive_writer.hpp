#pragma once
// Writes a patch archive: the operations file and the payloads, as a zip file or as a folder
// with the same content.

#include <filesystem>
#include <string_view>

#include "common/core/error.hpp"
#include "publisher/plan.hpp"

namespace publisher {

enum class PatchForm { Zip, Folder };

// "zip" or "folder".
core::Result<PatchForm> ParsePatchForm(std::string_view text);

// Writes the archive at `archivePath`; new files are read from `versionRoot`. Payloads are
// streamed, never read whole.
core::Status WriteArchive(const PatchPlan& plan, const std::filesystem::path& versionRoot,
                          PatchForm form, const std::filesystem::path& archivePath);

}  // namespace publisher
