#pragma once
// The folder a patch is downloaded into inside the application folder, and its removal once the
// run that downloaded it is over: the patch and the repair leave none behind.

#include <filesystem>
#include <string_view>

#include "common/core/error.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

// Removes the downloaded patch folder of the pair from the connector's application folder; a
// folder that is not there counts as removed.
core::Status cleanupDownloadedPatch(const zarn_repository::RepositoryConnector& repo,
                                    std::string_view sourceVersion, std::string_view targetVersion);
// After a failed run: the same, but what the download brought stays for the next run to continue
// (RepositoryConnector::KeepDownloadsForNextRun).
core::Status keepDownloadsForNextRun(const zarn_repository::RepositoryConnector& repo,
                                     std::string_view sourceVersion,
                                     std::string_view targetVersion);

// After a failed first install: empties the application folder but for the lock file and the
// downloads kept for the next run (KeepDownloadsForNextRun); true when any are kept.
core::Result<bool> emptyAllButKeptDownloads(const std::filesystem::path& appFolder);

}  // namespace commands
