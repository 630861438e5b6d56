#include "zarn/commands/listed_files.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/files/files.hpp"
#include "orvane-log/log.hpp"
#include "zarn/commands/in_progress.hpp"
#include "zarn/commands/install_lock.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// Lexical containment of two absolute, cleaned paths.
bool isInside(const fs::path& root, const fs::path& path) {
    auto [rootEnd, pathIt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

}  // namespace

// Removes `folder` when it can be listed and holds nothing. A folder that still holds something
// (another application's file, a file the user added) stays.
core::Status removeIfEmpty(const fs::path& folder) {
    auto abs = files::Absolute(folder);
    if (!abs) return std::unexpected(abs.error());
    auto entries = files::ReadDir(*abs);
    if (!entries || !entries->empty()) return {};
    if (auto removed = files::Remove(*abs); !removed) {
        // Another run put something there (or took the folder) in the meantime: it stays.
        auto now = files::ReadDir(*abs);
        if (!now || !now->empty()) return {};
        log().error("Failed to delete {}: {}", abs->string(), removed.error());
        return core::fail(core::Failure::Deleting, "Failed to delete {}: {}", abs->string(),
                          removed.error());
    }
    return {};
}

// Every path of the manifest placed inside the target, checked before anything is removed: a
// path that climbs out with "..", an absolute path, or one whose folder reaches outside the
// target through a symbolic link stops the uninstall with nothing deleted.
core::Result<PlacedPaths> placeEntries(const manifest::Manifest& m, const fs::path& target) {
    std::error_code ec;
    const fs::path realTarget = fs::weakly_canonical(target, ec);
    if (ec) return std::unexpected(core::systemError("resolve " + target.string(), ec));
    PlacedPaths paths;
    paths.reserve(m.FileEntries.size());
    // Nothing is removed while the paths are checked, so each folder is resolved once.
    std::unordered_set<fs::path::string_type> insideFolders;
    for (const manifest::FileEntry& entry : m.FileEntries) {
        auto path = files::JoinInside(target, entry.Path());
        if (!path) return std::unexpected(path.error());
        fs::path folder = path->parent_path();
        if (!insideFolders.contains(folder.native())) {
            const fs::path realFolder = fs::weakly_canonical(folder, ec);
            if (ec) return std::unexpected(core::systemError("resolve " + path->string(), ec));
            if (!isInside(realTarget, realFolder)) {
                return core::fail("refusing to delete {}: its folder leads outside {}",
                                  path->string(), target.string());
            }
            insideFolders.insert(std::move(folder).native());
        }
        paths.push_back(path->native());
    }
    return paths;
}

// Removes the files the manifest lists; folders are only collected, to be removed later when
// they have become empty. A symbolic link is removed as a link, never followed.
core::Result<std::set<std::string, std::greater<>>> removeFiles(const PlacedPaths& paths) {
    std::set<std::string, std::greater<>> folders;
    for (const auto& text : paths) {
        const fs::path path(text);
        auto info = files::Lstat(path);
        if (!info) {
            if (files::isNotExist(info.error())) continue;
            return std::unexpected(info.error());
        }
        if (info->isDir()) {
            folders.insert(path.string());
            continue;
        }
        if (auto removed = files::Remove(path); !removed && !files::isNotExist(removed.error())) {
            return core::fail(core::Failure::Deleting, "Failed to delete {}: {}", path.string(),
                              removed.error());
        }
    }
    return folders;
}

core::Result<fs::path> installationTarget(const std::string& targetDirectory) {
    return files::Absolute(targetDirectory.empty() ? fs::path(".") : fs::path(targetDirectory));
}

namespace {

// The manifests of what may stand in the target: the installed version's, verified, and those of
// both versions of an update (or an uninstall) that was cut off, whatever of them is stored.
core::Result<std::vector<manifest::Manifest>> listedManifests(
    zarn_repository::RepositoryConnector& repo, const std::string& version,
    const std::optional<InProgressRecord>& record) {
    std::vector<manifest::Manifest> listed;
    std::vector<std::string> seen;
    if (version != repository::NO_VERSION) {
        auto installed = repo.GetLocalManifest();
        if (!installed) return std::unexpected(installed.error());
        listed.push_back(std::move(*installed));
        seen.push_back(version);
    }
    if (!record) return listed;
    for (const std::string& other : {record->sourceVersion, record->targetVersion}) {
        if (other.empty() || other == repository::NO_VERSION ||
            std::ranges::find(seen, other) != seen.end()) {
            continue;
        }
        seen.push_back(other);
        // A version whose manifest never got stored placed no file. One that is stored must be
        // read: the files it lists would be left behind otherwise.
        auto manifestFile = repo.GetAbsolutePath({other, "complete", "manifest"});
        if (!manifestFile) return std::unexpected(manifestFile.error());
        if (auto info = files::Lstat(*manifestFile); !info && files::isNotExist(info.error())) {
            continue;
        }
        auto stored = repo.GetStoredManifest(other);
        if (!stored) return std::unexpected(stored.error());
        listed.push_back(std::move(*stored));
    }
    return listed;
}

}  // namespace

// The removal can be cut off anywhere, and the next run finishes it. Before the first file goes,
// the in-progress record names the installed version (unless an update's record names it
// already) and the version file goes: from then on nothing claims the version is installed,
// and a rerun finds the files to remove through the record. The record goes once every listed
// file is gone, and the rest of the application folder after it.
core::Status RemoveInstalledFiles(zarn_repository::RepositoryConnector& repo) {
    auto appFolder = repo.GetAbsolutePath({""});
    if (!appFolder) return std::unexpected(appFolder.error());
    auto target = installationTarget(repo.TargetPath());
    if (!target) return std::unexpected(target.error());
    auto version = repo.ReadVersion();
    if (!version) return std::unexpected(version.error());
    auto record = ReadInProgress(repo);
    if (!record) return std::unexpected(record.error());
    auto listed = listedManifests(repo, *version, *record);
    if (!listed) return std::unexpected(listed.error());
    // Everything is placed and checked before anything is removed.
    std::vector<PlacedPaths> placed;
    for (const manifest::Manifest& m : *listed) {
        auto paths = placeEntries(m, *target);
        if (!paths) return std::unexpected(paths.error());
        placed.push_back(std::move(*paths));
    }

    if (*version != repository::NO_VERSION) {
        if (!*record) {
            if (auto marked =
                    WriteInProgress(repo, {*version, std::string(repository::NO_VERSION)});
                !marked) {
                return marked;
            }
        }
        auto versionFile = repo.GetAbsolutePath({"version"});
        if (!versionFile) return std::unexpected(versionFile.error());
        if (auto removed = files::Remove(*versionFile);
            !removed && !files::isNotExist(removed.error())) {
            return core::fail(core::Failure::Deleting, "Failed to delete {}: {}", *versionFile,
                              removed.error());
        }
    }
    std::set<std::string, std::greater<>> folders;
    for (const PlacedPaths& paths : placed) {
        auto found = removeFiles(paths);
        if (!found) return std::unexpected(found.error());
        folders.merge(*found);
    }
    // Descending order of the path text puts every folder after the folders inside it.
    for (const std::string& folder : folders) {
        if (auto removed = removeIfEmpty(folder); !removed) return removed;
    }
    // The record goes before the rest of the metadata: a rerun that finds neither it nor the
    // version file knows that no listed file is left.
    if (auto removed = RemoveInProgress(repo); !removed) return removed;
    return EmptyApplicationFolder(*appFolder);
}

}  // namespace commands
