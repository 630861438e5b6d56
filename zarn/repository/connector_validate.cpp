// The check of an installation against the manifest of its installed version.

#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "zarn/repository/connector.hpp"

namespace zarn_repository {

// Entry paths come from the manifest; a path that would lead out of the target directory is
// refused before any file is looked at.
// An installation whose metadata was never fetched (made by hand, or by an older program) has
// no document; one that is there must be the signed one.
core::Status RepositoryConnector::CheckStoredDocument() {
    TRY_ASSIGN(auto document, GetAbsolutePath({repository::REPOSITORY_FILE}));
    if (auto info = files::Lstat(document); !info && files::isNotExist(info.error())) return {};
    return LoadStoredMetadata();
}

core::Status RepositoryConnector::ValidateInstallationIntegrity() {
    TRY(CheckStoredDocument());
    TRY_ASSIGN(auto local, GetLocalManifest());
    for (const manifest::FileEntry& entry : local.FileEntries) {
        if (auto inside = files::JoinInside(targetPath_, entry.Path()); !inside) {
            return std::unexpected(inside.error());
        }
        TRY(local.VerifyFile(targetPath_, entry.Path()));
    }
    return {};
}

}  // namespace zarn_repository
