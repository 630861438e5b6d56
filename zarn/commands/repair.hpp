#pragma once
// The repair of a damaged installation from the full-install patch of its version: only the
// entries that differ from the signed complete manifest are fetched, each written beside its
// place and renamed over it, never written into an existing file.

#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"
#include "common/progress/progress.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

struct RepairRequest {
    zarn_repository::RepositoryConnector& repo;  // its metadata downloaded and verified
    std::string version;
    const manifest::Manifest& complete;  // the version's verified complete manifest
    // Manifests of versions the files may partly still belong to: what only they list goes.
    std::vector<manifest::Manifest> previous;
    const progress::RunContext& run;
};

// True when the repository has the full-install patch ("-1") of the version, which every repair
// that needs content takes its files from.
bool CanRepairFrom(const zarn_repository::RepositoryConnector& repo, std::string_view version);

// Removes what only the previous manifests list, then makes every entry of the complete manifest
// match it: missing folders are made, damaged files and links are taken from the version's
// full-install patch (of a zip over HTTP only its directory and the entries needed are fetched,
// by range, and otherwise the whole zip; of a folder only those files are downloaded), checked
// against the complete manifest, and given its permission bits. Returns the number of entries
// repaired. Files no manifest lists are left alone. The downloaded patch is removed again on every
// way out.
core::Result<int> RepairInstallation(RepairRequest& request);

}  // namespace commands
