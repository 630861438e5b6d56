/*
 * Cleans up inside the application folder after a patch run or a first install. Two functions act
 * on the download folder of one version pair, deriving its location from both versions: one
 * deletes it, the other has the connector keep what can be continued. The third walks the whole
 * application folder and reports whether partial downloads remain.
 */
#include "zarn/commands/patch_folder.hpp"

#include <filesystem>

#include "common/files/files.hpp"
#include "common/repository/paths.hpp"
#include "zarn/commands/install_lock.hpp"
#include "zarn/repository/download.hpp"

namespace commands {

namespace fs = std::filesystem;

core::Status keepDownloadsForNextRun(const zarn_repository::RepositoryConnector& repo,
                                     std::string_view sourceVersion,
                                     std::string_view targetVersion) {
    return repo.KeepDownloadsForNextRun(repository::GetPatchURLPath(sourceVersion, targetVersion));
}

core::Status cleanupDownloadedPatch(const zarn_repository::RepositoryConnector& repo,
                                    std::string_view sourceVersion,
                                    std::string_view targetVersion) {
    auto folder = repo.GetAbsolutePath({repository::GetPatchPath(sourceVersion, targetVersion)});
    if (!folder) return std::unexpected(folder.error());
    return files::RemoveAll(*folder);
}

// Stops at the first error, leaving the remaining entries in place. A missing folder counts as
// empty and gives false.
core::Result<bool> emptyAllButKeptDownloads(const fs::path& appFolder) {
    auto entries = files::ReadDir(appFolder);
    if (!entries) {
        if (files::isNotExist(entries.error())) return false;
        return std::unexpected(entries.error());
    }
    bool kept = false;
    for (const files::DirEntry& entry : *entries) {
        if (entry.name == LOCK_FILE) continue;
        const fs::path path = appFolder / entry.name;
        if (entry.type == fs::file_type::directory) {
            auto emptied = zarn_repository::KeepOnlyPartialFiles(path);
            if (!emptied) return std::unexpected(emptied.error());
            // False means partial files remain inside, so the folder must escape the RemoveAll
            // below, which also takes plain files and folders without partial files.
            if (!*emptied) {
                kept = true;
                continue;
            }
        }
        if (auto removed = files::RemoveAll(path); !removed)
            return std::unexpected(removed.error());
    }
    return kept;
}

}  // namespace commands
