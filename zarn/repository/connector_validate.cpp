// The check of an installation against the manifest of its installed version.

#include "common/files/files.hpp"
#include "zarn/repository/connector.hpp"

namespace zarn_repository {

// Entry paths come from the manifest; a path that would lead out of the target directory is
// refused before any file is looked at.
core::Status RepositoryConnector::ValidateInstallationIntegrity() {
    auto local = GetLocalManifest();
    if (!local) return std::unexpected(local.error());
    for (const manifest::FileEntry& entry : local->FileEntries) {
        if (auto inside = files::JoinInside(targetPath, entry.Path()); !inside) {
            return std::unexpected(inside.error());
        }
        if (auto st = local->VerifyFile(targetPath, entry.Path()); !st) return st;
    }
    return {};
}

}  // namespace zarn_repository
