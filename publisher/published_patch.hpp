#pragma once
// A repository's own patches: the sizes their records give, and applying them to folders as zarn
// would (to rebuild an earlier version from its full-install patch, and to check patches end to
// end).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/core/error.hpp"
#include "common/executor/executor.hpp"
#include "common/manifest/manifest.hpp"

namespace publisher {

// The sizes of a patch as its record in the document gives them, summed over the files of its
// manifest: packed, the bytes to download; unpacked, with a compressed archive counted at the
// size of its content.
struct PatchSizes {
    std::int64_t packed = 0;
    std::int64_t unpacked = 0;
};
PatchSizes SizesOf(const manifest::Manifest& patchManifest);

// Applies the patch from `from` ("-1": the full install) to `to` that the repository at `root`
// publishes to `folder`, which holds version `from` (nothing for "-1"). `scratch` receives the
// engine's extraction folder (and a copy of a folder archive, whose deltas the engine consumes).
core::Status ApplyPublishedPatch(const std::filesystem::path& root, std::string_view from,
                                 std::string_view to, const std::filesystem::path& folder,
                                 const executor::ExecutorFactory& engine,
                                 const manifest::Manifest& complete,
                                 const std::filesystem::path& scratch);

}  // namespace publisher
