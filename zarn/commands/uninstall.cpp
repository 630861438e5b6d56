#include "zarn/commands/uninstall.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files/files.hpp"
#include "common/repository/paths.hpp"
#include "orvane-log/log.hpp"
#include "zarn/commands/install_lock.hpp"
#include "zarn/commands/listed_files.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// The application folders of a metadata folder that another run may be changing: those that
// hold a version file or a lock file, the metadata folder itself included (an application with
// an empty name keeps its files there).
std::vector<fs::path> installedApplications(const fs::path& metadataFolder) {
    auto isApplication = [](const fs::path& folder) {
        for (std::string_view name : {std::string_view("version"), LOCK_FILE}) {
            if (files::Lstat(folder / name)) return true;
        }
        return false;
    };
    std::vector<fs::path> found;
    if (isApplication(metadataFolder)) found.push_back(metadataFolder);
    auto entries = files::ReadDir(metadataFolder);
    if (!entries) return found;
    for (const files::DirEntry& entry : *entries) {
        if (entry.type != fs::file_type::directory) continue;
        if (isApplication(metadataFolder / entry.name))
            found.push_back(metadataFolder / entry.name);
    }
    return found;
}

// Removes `path` with everything in it but the files in `kept` and the folders that lead to
// them. The held lock files stay until their locks are released: Windows cannot remove a file
// that is still open.
core::Status removeAllBut(const fs::path& path, const std::vector<fs::path>& kept) {
    bool leadsToKept = false;
    for (const fs::path& k : kept) {
        if (k == path) return {};
        const fs::path inside = k.lexically_relative(path);
        if (!inside.empty() && *inside.begin() != "..") leadsToKept = true;
    }
    auto info = files::Lstat(path);
    if (!leadsToKept || !info || info->type != fs::file_type::directory) {
        return files::RemoveAll(path);
    }
    auto entries = files::ReadDir(path);
    if (!entries) return std::unexpected(entries.error());
    for (const files::DirEntry& entry : *entries) {
        if (auto removed = removeAllBut(path / entry.name, kept); !removed) return removed;
    }
    return {};
}

// Removes the whole target directory once no other run changes any installation in it.
core::Status cleanUninstall(const options::UninstallOptions& o, const fs::path& appFolder,
                            const fs::path& target) {
    std::vector<InstallationLock> held;
    std::vector<fs::path> folders = installedApplications(appFolder.parent_path());
    if (!o.AppName.empty() && std::ranges::find(folders, appFolder) == folders.end()) {
        folders.push_back(appFolder);
    }
    std::ranges::sort(folders);  // one order for every run
    for (const fs::path& folder : folders) {
        const std::string name =
            folder == appFolder.parent_path()
                ? o.TargetDirectory
                : fmt::format("{} in {}", folder.filename().string(), o.TargetDirectory);
        auto lock = InstallationLock::AcquireFolder(folder, name, o.Lock, MissingFolder::Skip);
        if (!lock) return std::unexpected(lock.error());
        held.push_back(std::move(*lock));
    }
    std::vector<fs::path> lockFiles;
    for (const fs::path& folder : folders) lockFiles.push_back(folder / LOCK_FILE);
    if (auto removed = removeAllBut(target, lockFiles); !removed) return removed;
    for (InstallationLock& lock : held) {
        if (auto released = lock.RemoveAndRelease(); !released) return released;
    }
    // The application folder goes last but for the empty folders that hold it, so that a run cut
    // off before the end still finds what it is to remove.
    if (auto removed = removeAllBut(target, {appFolder}); !removed) return removed;
    if (auto removed = files::RemoveAll(appFolder); !removed) return removed;
    if (auto removed = files::RemoveAll(target); !removed) return removed;
    log().info("Cleaned {}", o.TargetDirectory);
    return {};
}

// An uninstall cut off after the application folder went leaves the metadata folder empty,
// with the target directory around it. Nothing of any installation is left then, and the run
// finishes the removal of the empty folders; true when there was such a folder.
core::Result<bool> finishEmptyMetadataFolder(const fs::path& target) {
    const fs::path metadataFolder = target / repository::METADATA_FOLDER;
    auto entries = files::ReadDir(metadataFolder);
    if (!entries || !entries->empty()) return false;
    if (auto removed = files::Remove(metadataFolder); !removed) {
        return core::fail(core::Failure::Deleting, "Failed to delete {}: {}",
                          metadataFolder.string(), removed.error());
    }
    // Even a clean uninstall takes only an empty target then: everything in it went before the
    // application folder did, so anything there now is no installation's.
    if (auto removed = removeIfEmpty(target); !removed) return std::unexpected(removed.error());
    log().info("Removed the empty metadata folder an earlier uninstall left in {}",
               target.string());
    return true;
}

}  // namespace

core::Status ExecuteUninstall(options::UninstallOptions* options) {
    if (options == nullptr) return core::fail("uninstall: no options given");
    auto repo = zarn_repository::NewPlainRepository(options->AppName, options->TargetDirectory);
    auto appFolder = repo.GetAbsolutePath({""});
    if (!appFolder) return std::unexpected(appFolder.error());
    auto target = installationTarget(options->TargetDirectory);
    if (!target) return std::unexpected(target.error());

    auto notARepository = [&] {
        return core::fail("cannot uninstall, not a repository: '{}'", options->TargetDirectory);
    };
    if (auto info = files::Stat(*appFolder); !info) {
        if (files::isNotExist(info.error())) {
            if (options->AppName.empty()) return notARepository();
            auto finished = finishEmptyMetadataFolder(*target);
            if (!finished) return std::unexpected(finished.error());
            if (!*finished) return notARepository();
            return {};
        }
        return core::fail("failed to stat '{}'", options->TargetDirectory);
    }

    if (options->Clean) return cleanUninstall(*options, *appFolder, *target);

    auto lock = InstallationLock::Acquire(repo, options->Lock, MissingFolder::Skip);
    if (!lock) return std::unexpected(lock.error());
    // The run we waited for removed the installation.
    if (!lock->held()) return notARepository();

    if (auto removed = RemoveInstalledFiles(repo); !removed) return removed;
    if (auto released = lock->RemoveAndRelease(); !released) return released;
    if (auto removed = removeIfEmpty(*appFolder); !removed) return removed;
    if (auto removed = removeIfEmpty(fs::path(*appFolder).parent_path()); !removed) return removed;
    if (auto removed = removeIfEmpty(*target); !removed) return removed;
    log().info("Uninstalled {}", options->AppName);
    return {};
}

}  // namespace commands
