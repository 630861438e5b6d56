/*
 * Clears the download folder of one patch, found from its source and target version, either whole
 * or down to the partial files that a later run can continue. patchLocked picks between the two by
 * how the run ended.
 */
#include "zarn/commands/patch_folder.hpp"

#include <filesystem>

#include "common/files/files.hpp"
#include "common/repository/paths.hpp"
#include "zarn/repository/download.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

// Removes everything below `folder` but the partial files that cut-off downloads left, and the
// folders that hold them.
core::Status keepOnlyPartialFiles(const fs::path& folder) {
    auto entries = files::ReadDir(folder);
    if (!entries) {
        // A missing folder counts as success, since it holds nothing to remove.
        if (files::isNotExist(entries.error())) return {};
        return std::unexpected(entries.error());
    }
    for (const files::DirEntry& entry : *entries) {
        const fs::path path = folder / entry.name;
        if (entry.type == fs::file_type::directory) {
            // Works from the inside out: if a/b holds only a finished file, the file goes first,
            // then b, then a.
            if (auto kept = keepOnlyPartialFiles(path); !kept) return kept;
            auto rest = files::ReadDir(path);
            if (rest && rest->empty()) {
                if (auto removed = files::RemoveAll(path); !removed) return removed;
            }
        } else if (!zarn_repository::IsPartialFileName(entry.name)) {
            if (auto removed = files::RemoveAll(path); !removed) return removed;
        }
    }
    return {};
}

}  // namespace

core::Status removeAllButPartialFiles(const zarn_repository::RepositoryConnector& repo,
                                      std::string_view sourceVersion,
                                      std::string_view targetVersion) {
    auto folder = repo.GetAbsolutePath({repository::GetPatchPath(sourceVersion, targetVersion)});
    if (!folder) return std::unexpected(folder.error());
    if (auto kept = keepOnlyPartialFiles(*folder); !kept) return kept;
    // The recursion leaves the folder it was given, so the top one is removed here once empty. If
    // it cannot be listed, it is left alone and the result is still success.
    auto rest = files::ReadDir(*folder);
    if (rest && rest->empty()) return files::RemoveAll(*folder);
    return {};
}

// The version pair must be the one the patch was downloaded under, after any fallback to
// NO_VERSION, or the path names another folder.
core::Status cleanupDownloadedPatch(const zarn_repository::RepositoryConnector& repo,
                                    std::string_view sourceVersion,
                                    std::string_view targetVersion) {
    auto folder = repo.GetAbsolutePath({repository::GetPatchPath(sourceVersion, targetVersion)});
    if (!folder) return std::unexpected(folder.error());
    return files::RemoveAll(*folder);
}

}  // namespace commands
