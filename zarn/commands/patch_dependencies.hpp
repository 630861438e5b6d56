#pragma once
// The dependency step of the patch operation: which installers the target version adds, and
// their download, check and installation.

#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/progress/progress.hpp"
#include "common/repository/metadata.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

// The installer dependencies of the target that no source dependency has (same Path), in target
// order. Dependencies without an "exe" entry are passed over; an "exe" entry that does not decode
// fails the whole selection.
core::Result<std::vector<repository::DependencyExeInfo>> determineNewDependencies(
    const std::vector<repository::Dependency>& sourceDependencies,
    const std::vector<repository::Dependency>& targetDependencies);

// Downloads the new dependencies of `targetVersion` (each checked against the signed dependency
// manifest) and runs their installers. Returns core::ErrCancelled() itself when `run.Cancel`
// fires.
core::Status executePatchDependencies(zarn_repository::RepositoryConnector& repo,
                                      const std::vector<repository::Dependency>& sourceDependencies,
                                      const std::vector<repository::Dependency>& targetDependencies,
                                      const std::string& targetVersion,
                                      const progress::RunContext& run);

}  // namespace commands
