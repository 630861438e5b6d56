#pragma once
// Makes the patch from one published version to another: the operations, the deltas (made in
// parallel), the archive, its signed manifest, and the patch's record for the document.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/files/scratch_folder.hpp"
#include "common/repository/metadata.hpp"
#include "publisher/archive_writer.hpp"
#include "publisher/deltas.hpp"
#include "publisher/progress.hpp"
#include "publisher/store.hpp"
#include "publisher/tree.hpp"

namespace publisher {

// A version folder read and described (its manifest entries in tree order).
struct DescribedVersion {
    Tree tree;
    manifest::Manifest manifest;
    // When links out of the version folder were followed, the tree was read from a copy of the
    // version with their targets in place; the copy goes with the last owner.
    std::shared_ptr<files::ScratchFolder> stage{};
};

// Reads and describes a version folder. With `followOutsideLinks`, links that point out of it
// are replaced by their targets in a copy made in a scratch folder of the repository.
core::Result<DescribedVersion> ReadVersion(const Store& store, const std::filesystem::path& folder,
                                           bool followOutsideLinks, unsigned workers,
                                           const Progress& progress);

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
    // Links out of the version folders are followed (see ReadVersion).
    bool followOutsideLinks = false;
    // A published patch of the pair (or a folder of its name) may be replaced by other bytes.
    bool replace = false;
};

// The manifest that the repository publishes in `folder` (relative to the root).
core::Result<manifest::Manifest> ReadPublishedManifest(const std::filesystem::path& root,
                                                       const std::string& folder);

// What MakePatch did.
enum class PatchOutcome {
    Made,       // the patch goes in place (and its record in the document) with the next save
    Unchanged,  // the pair is published already with these bytes: nothing to write
};

// Makes <to>/<from>_to_<to>/ and records the patch in the store's document; the patch goes in
// place when the caller saves. Both folders must hold the versions as their complete manifests
// describe them. A pair that is published already is left as it is (a patch of the same form is
// not even made again) unless `replace`; a patch folder of other bytes is only replaced with
// `replace`.
core::Result<PatchOutcome> MakePatch(Store& store, const PatchRequest& request,
                                     const Progress& progress);

}  // namespace publisher
