#pragma once
// Writes a patch archive: the operations file and the payloads, as a zip file or as a folder
// with the same content.

#include <filesystem>
#include <string_view>

#include "common/core/error.hpp"
#include "publisher/deltas.hpp"
#include "publisher/plan.hpp"

namespace publisher {

enum class PatchForm { Zip, Folder };

// "zip" or "folder".
core::Result<PatchForm> ParsePatchForm(std::string_view text);

// What a file costs to send in an archive of the form: its entry's size in a zip (deflated
// where that is smaller), its own size in a folder.
TravelCost TravelCostIn(PatchForm form);

// Writes the archive at `archivePath`; new files are read from `versionRoot`. Payloads are
// streamed, never read whole. A zip's entries are deflated where that makes them smaller
// (measured first on `workers` threads) and stored otherwise.
core::Status WriteArchive(const PatchPlan& plan, const std::filesystem::path& versionRoot,
                          PatchForm form, const std::filesystem::path& archivePath,
                          unsigned workers);

}  // namespace publisher
