#pragma once
// Removal of the files a manifest lists, shared by the uninstall, the reinstall and the repair of
// an installation: every path is placed and checked first, files and links are removed (never
// followed), folders only once they are empty.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

// Every path of the manifest placed inside the target, checked before anything is removed: a
// path that climbs out with "..", an absolute path, or one whose folder reaches outside the
// target through a symbolic link fails with nothing deleted. The paths are kept as plain text: a
// path object holds each of its parts besides, several times the memory for every entry.
using PlacedPaths = std::vector<std::filesystem::path::string_type>;
core::Result<PlacedPaths> placeEntries(const manifest::Manifest& m,
                                       const std::filesystem::path& target);

// Removes the files and links at `paths`; folders are only collected (deepest first in the
// returned set's order) to be removed later when they have become empty.
core::Result<std::set<std::string, std::greater<>>> removeFiles(const PlacedPaths& paths);

// Removes `folder` when it can be listed and holds nothing.
core::Status removeIfEmpty(const std::filesystem::path& folder);

// The absolute path of an installation's target directory; an empty one is the current directory.
core::Result<std::filesystem::path> installationTarget(const std::string& targetDirectory);

// The part of the uninstall that the reinstall of an installation runs under its own lock: the
// listed files and folders go, and everything in the application folder but the lock file.
core::Status RemoveInstalledFiles(zarn_repository::RepositoryConnector& repo);

}  // namespace commands
