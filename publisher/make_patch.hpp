#pragma once
// Makes the patch from one published version to another: the operations, the deltas (made in
// parallel), the archive, its signed manifest, and the patch's record for the document.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/repository/metadata.hpp"
#include "publisher/archive_writer.hpp"
#include "publisher/deltas.hpp"
#include "publisher/store.hpp"
#include "publisher/tree.hpp"

namespace publisher {

// Progress lines of long work ("hashing 2000 files", ...).
using Progress = std::function<void(std::string_view)>;

// A version folder read and described (its manifest entries in tree order).
struct DescribedVersion {
    Tree tree;
    manifest::Manifest manifest;
};

struct PatchRequest {
    std::string from;  // "-1": the full install
    std::optional<std::filesystem::path> fromFolder{};
    std::string to;
    std::filesystem::path toFolder;
    PatchForm form = PatchForm::Zip;
    std::filesystem::path xdelta{};  // found on PATH when empty
    unsigned workers = 0;            // 0: one per logical processor
    // The source-window bytes the delta encoders may hold at once (see DeltaSettings).
    std::uint64_t deltaMemory = DEFAULT_DELTA_MEMORY;
    // The target folder already read and described by the caller (it is then not read again).
    const DescribedVersion* described = nullptr;
};

// The manifest that the repository publishes in `folder` (relative to the root).
core::Result<manifest::Manifest> ReadPublishedManifest(const std::filesystem::path& root,
                                                       const std::string& folder);

// Writes <to>/<from>_to_<to>/ (replacing an earlier patch of the pair) and records the patch in
// the store's document; the caller saves the document. Both folders must hold the versions as
// their complete manifests describe them.
core::Status MakePatch(Store& store, const PatchRequest& request, const Progress& progress);

}  // namespace publisher
