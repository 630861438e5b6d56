#pragma once
// The in-progress record of a patch run: a small file in the application folder,
// "<target>/.zarn/<app>/in-progress", written before the first change to the installation and
// removed right after the version file names the new version. A run that finds one knows that
// an earlier run was cut off (killed, power lost, disk full) and that the files may be a mix of
// two versions, whatever the version file says.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

inline constexpr std::string_view IN_PROGRESS_FILE = "in-progress";

struct InProgressRecord {
    std::string sourceVersion;
    std::string targetVersion;
};

// Writes the record atomically, creating the application folder when it is missing.
core::Status WriteInProgress(const zarn_repository::RepositoryConnector& repo,
                             const InProgressRecord& record);
// The record, or nothing when there is none. A record that cannot be read as one still counts
// as present (with empty versions): the installation is damaged either way.
core::Result<std::optional<InProgressRecord>> ReadInProgress(
    const zarn_repository::RepositoryConnector& repo);
// Removes the record; a missing one counts as removed.
core::Status RemoveInProgress(const zarn_repository::RepositoryConnector& repo);

// The manifests stored for versions an interrupted update was between, other than `version`;
// those that cannot be read or verified are left out (their files then simply stay).
std::vector<manifest::Manifest> previousManifests(zarn_repository::RepositoryConnector& repo,
                                                  const std::string& version,
                                                  std::initializer_list<std::string> candidates);

}  // namespace commands
