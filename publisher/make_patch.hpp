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
};

// The manifest that the repository publishes in `folder` (relative to the root).
core::Result<manifest::Manifest> ReadPublishedManifest(const std::filesystem::path& root,
                                                       const std::string& folder);

// An earlier patch of the same pair that a new patch replaced, kept aside until the document
// that lists the new patch is saved: unless keep() is called, destroying it removes the new
// patch and puts the earlier one (if there was one) back in place.
class ReplacedPatch {
public:
    ReplacedPatch() = default;
    ReplacedPatch(const ReplacedPatch&) = delete;
    ReplacedPatch& operator=(const ReplacedPatch&) = delete;
    ~ReplacedPatch();

    void keep() { placed_.clear(); }

private:
    friend core::Status MakePatch(Store&, const PatchRequest&, const Progress&, ReplacedPatch*);

    std::filesystem::path placed_;    // the new patch folder; empty: nothing to undo
    std::filesystem::path previous_;  // the earlier patch, moved aside; empty: there was none
    files::ScratchFolder aside_;
};

// Writes <to>/<from>_to_<to>/ (replacing an earlier patch of the pair) and records the patch in
// the store's document; the caller saves the document. Both folders must hold the versions as
// their complete manifests describe them. With `replaced`, an earlier patch of the pair is kept
// there until the caller keeps the new one; without it, it is removed at once.
core::Status MakePatch(Store& store, const PatchRequest& request, const Progress& progress,
                       ReplacedPatch* replaced = nullptr);

}  // namespace publisher
