/*
 * Withdraw changes only the document held by the store, while Prune works on the folders on disk.
 * A withdrawn version's folder becomes removable only once the caller has saved, because Prune
 * reads the document afresh from the root. SignAll leaves the list of versions as it is and goes
 * through the store for each manifest before saving. All three stop at the first failure and
 * return it.
 */
#include "publisher/maintain.hpp"

#include <algorithm>

#include "common/files/files.hpp"
#include "common/repository/paths.hpp"
#include "common/repository/repository_info.hpp"

namespace publisher {

namespace fs = std::filesystem;

core::Result<bool> Withdraw(Store& store, const std::string& version) {
    auto& metadata = store.metadata();
    if (metadata.Versions.erase(version) == 0) {
        // The folder outlives the record until a prune, so finding it here means a repeated
        // withdrawal, not a mistyped version. After the prune the same call fails.
        if (files::Lstat(store.root() / repository::GetCompleteURLPath(version))) return false;
        return core::fail("version {} is not in the repository", version);
    }
    std::erase(metadata.VersionOrder, version);
    // Patches are kept under the version they lead to, keyed by the version they start from. Those
    // leading to the withdrawn version went with its record; this drops those starting from it.
    for (auto& [name, record] : metadata.Versions) record.Patches.erase(version);
    return true;
}

core::Result<std::vector<std::string>> Prune(const fs::path& root, bool dryRun) {
    auto metadata = ReadDocument(root);
    if (!metadata) return std::unexpected(metadata.error());
    // A missing document must not pass for one that lists no versions, or every folder laid out as
    // a version would count as removable.
    if (auto exists = files::Exists(root / repository::REPOSITORY_FILE); !exists || !*exists) {
        return core::fail("{} holds no repository.json; nothing is pruned", root.string());
    }
    std::vector<std::string> removable;
    auto entries = files::ReadDir(root);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (entry.type != fs::file_type::directory || entry.name == "_keys") continue;
        // A copy of a version with its links followed, left by a run that was killed.
        if (entry.name.starts_with(".stage-")) {
            removable.push_back(entry.name);
            continue;
        }
        auto version = metadata->Versions.find(entry.name);
        if (version == metadata->Versions.end()) {
            // Only folders laid out as versions are ours to remove.
            if (auto complete = files::Exists(root / entry.name / "complete");
                complete && *complete) {
                removable.push_back(entry.name);
            }
            continue;
        }
        auto inside = files::ReadDir(root / entry.name);
        if (!inside) return std::unexpected(inside.error());
        for (const auto& item : *inside) {
            const std::string suffix = "_to_" + entry.name;
            if (item.name.starts_with(".patch-")) {
                removable.push_back(entry.name + "/" + item.name);
            } else if (item.name.ends_with(suffix)) {
                // In folder 2.0 the suffix is "_to_2.0", so "1.0_to_2.0" gives 1.0, which is
                // looked up among the patches listed for 2.0.
                const std::string from = item.name.substr(0, item.name.size() - suffix.size());
                if (!version->second.Patches.contains(from)) {
                    removable.push_back(entry.name + "/" + item.name);
                }
            }
        }
    }
    // Removal starts only after the whole walk has succeeded. If one removal fails, the earlier
    // ones stay done and another run collects the rest.
    if (!dryRun) {
        for (const auto& path : removable) {
            if (auto removed = files::RemoveAll(root / path); !removed) {
                return std::unexpected(removed.error());
            }
        }
    }
    return removable;
}

core::Status SignAll(Store& store, const Progress& progress) {
    const auto& metadata = store.metadata();
    std::vector<std::string> folders;
    // Two folders for each version and one for each patch: 3 versions with 4 patches in all give
    // 10 manifests.
    for (const auto& [name, version] : metadata.Versions) {
        folders.push_back(repository::GetCompleteURLPath(name));
        folders.push_back(repository::GetDependencyURLPath(name));
        for (const auto& [from, patch] : version.Patches) {
            folders.push_back(repository::GetPatchURLPath(from, name));
        }
    }
    progress(fmt::format("signing {} manifests and the document", folders.size()));
    for (const auto& folder : folders) {
        const fs::path manifestPath = store.root() / folder / "manifest";
        if (auto exists = files::Exists(manifestPath); !exists || !*exists) {
            return core::fail("{} is missing; the repository is incomplete", manifestPath.string());
        }
        if (auto signedOk = store.signAgain(folder + "/manifest"); !signedOk) return signedOk;
    }
    // Reached only when every manifest was found and signed; an earlier failure returns without
    // saving.
    return store.save();
}

}  // namespace publisher
