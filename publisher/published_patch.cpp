/*
 * Adds up a patch's sizes from its manifest, and runs the patch engine on a local folder with the
 * archive found in the repository. The archive's path follows from the two version names; an
 * archive that is a folder is first copied to scratch, and the engine then gets the copy.
 */
#include "publisher/published_patch.hpp"

#include "common/core/queue.hpp"
#include "common/files/files.hpp"
#include "common/files/scratch_folder.hpp"
#include "common/progress/progress.hpp"
#include "common/repository/paths.hpp"
#include "common/xdelta/xdelta.hpp"

namespace publisher {

namespace fs = std::filesystem;

PatchSizes SizesOf(const manifest::Manifest& patchManifest) {
    PatchSizes sizes;
    for (const auto& e : patchManifest.FileEntries) {
        if (e.IsDir()) continue;
        sizes.packed += e.Size;
        // A compressed file of 100 bytes that holds 300 adds 100 to packed and 300 to unpacked; an
        // uncompressed one of 100 adds 100 to both.
        sizes.unpacked += e.hasFlag(manifest::FileFlag::COMPRESSED) ? e.UncompressedSize : e.Size;
    }
    return sizes;
}

core::Status ApplyPublishedPatch(const fs::path& root, std::string_view from, std::string_view to,
                                 const fs::path& folder, const executor::ExecutorFactory& engine,
                                 const manifest::Manifest& complete, const fs::path& scratch) {
    fs::path archivePath = root / repository::GetArchivePath(from, to);
    // The engine consumes a folder archive's deltas, so it works on a copy.
    if (auto isDir = files::IsDirectory(archivePath); isDir && *isDir) {
        const fs::path copy = scratch / ("copy-" + repository::GetPatchName(from, to));
        std::error_code ec;
        // Links are copied as links; without copy_symlinks the copy would hold what they point to.
        fs::copy(archivePath, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 ec);
        if (ec) return std::unexpected(core::systemError("copy " + archivePath.string(), ec));
        archivePath = copy;
    }
    auto temp = files::CreateTempDir(files::ToUtf8(scratch), "t");
    if (!temp) return std::unexpected(temp.error());
    auto stages = core::makeQueue<progress::StageProgress>();
    stages->close();  // nobody reads the engine's progress here
    // Source and destination are the same folder, so the patch changes it in place.
    return xdelta::ApplyPatch({.Source = folder.string(),
                               .Destination = folder.string(),
                               .Archive = archivePath.string(),
                               .TempExtraction = *temp},
                              engine, complete, {.Stages = stages, .Files = nullptr});
}

}  // namespace publisher
