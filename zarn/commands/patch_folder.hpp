#pragma once
// The folder a patch is downloaded into inside the application folder, and its removal once the
// run that downloaded it is over: the patch and the repair leave none behind.

#include <string_view>

#include "common/core/error.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

// Removes the downloaded patch folder of the pair from the connector's application folder; a
// folder that is not there counts as removed.
core::Status cleanupDownloadedPatch(const zarn_repository::RepositoryConnector& repo,
                                    std::string_view sourceVersion, std::string_view targetVersion);
// The same, but the partial files of cut-off downloads stay for the next run to continue.
core::Status removeAllButPartialFiles(const zarn_repository::RepositoryConnector& repo,
                                      std::string_view sourceVersion,
                                      std::string_view targetVersion);

}  // namespace commands
