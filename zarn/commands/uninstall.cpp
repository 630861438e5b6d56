#include "zarn/commands/uninstall.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/files/files.hpp"
#include "orvane-log/log.hpp"
#include "zarn/commands/listed_files.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

}  // namespace

core::Status ExecuteUninstall(options::UninstallOptions* options) {
    if (options == nullptr) return core::fail("uninstall: no options given");
    auto repo = zarn_repository::NewPlainRepository(options->AppName, options->TargetDirectory);
    auto appFolder = repo.GetAbsolutePath({""});
    if (!appFolder) return std::unexpected(appFolder.error());
    auto target = files::Absolute(
        options->TargetDirectory.empty() ? fs::path(".") : fs::path(options->TargetDirectory));
    if (!target) return std::unexpected(target.error());

    if (auto info = files::Stat(*appFolder); !info) {
        if (files::isNotExist(info.error())) {
            return core::fail("cannot uninstall, not a repository: '{}'", options->TargetDirectory);
        }
        return core::fail("failed to stat '{}'", options->TargetDirectory);
    }

    if (options->Clean) {
        if (auto removed = files::RemoveAll(*target); !removed) return removed;
        log().info("Cleaned {}", options->TargetDirectory);
        return {};
    }

    auto installed = repo.GetLocalManifest();
    if (!installed) return std::unexpected(installed.error());
    auto paths = placeEntries(*installed, *target);
    if (!paths) return std::unexpected(paths.error());
    auto folders = removeFiles(*paths);
    if (!folders) return std::unexpected(folders.error());

    // Descending order of the path text puts every folder after the folders inside it.
    for (const std::string& folder : *folders) {
        if (auto removed = removeIfEmpty(folder); !removed) return removed;
    }
    if (auto removed = files::RemoveAll(*appFolder); !removed) return removed;
    if (auto removed = removeIfEmpty(fs::path(*appFolder).parent_path()); !removed) return removed;
    if (auto removed = removeIfEmpty(*target); !removed) return removed;
    log().info("Uninstalled {}", options->AppName);
    return {};
}

}  // namespace commands
