/*
 * Selects the installers that the target version lists and the source version does not, has the
 * repository connector download their folders, then hands them to dependencies::Apply to be
 * installed. The selection works on metadata alone and comes first, followed by a check that each
 * chosen installer belongs to its folder, so a bad entry ends the step with nothing downloaded or
 * run. One run context serves both the download and the installation, and a cancellation in either
 * comes back as a bare core::ErrCancelled() without the wrapping text other errors get.
 */
#include "zarn/commands/patch_dependencies.hpp"

#include "orvane-log/log.hpp"
#include "zarn/dependencies/dependencies.hpp"

namespace commands {

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("dependencies");
}

// The "exe" value of a dependency goes through its JSON text and back, as the document's own
// reader would see it on its own.
core::Result<repository::DependencyExeInfo> decodeExe(const nlohmann::json& exe) {
    nlohmann::json reparsed;
    try {
        // dump() throws on a string that is not valid UTF-8 and parse() on malformed text. Both
        // exceptions derive from the caught type, so either becomes an ordinary error result.
        reparsed = nlohmann::json::parse(exe.dump());
    } catch (const nlohmann::json::exception& e) {
        return core::fail("{}", e.what());
    }
    return repository::DecodeDependencyExeInfo(reparsed);
}

}  // namespace

// The source list is decoded afresh for each target entry with an "exe" value. When the target has
// none, it is not decoded at all, and a broken source entry goes unnoticed.
core::Result<std::vector<repository::DependencyExeInfo>> determineNewDependencies(
    const std::vector<repository::Dependency>& sourceDependencies,
    const std::vector<repository::Dependency>& targetDependencies) {
    std::vector<repository::DependencyExeInfo> result;
    for (const repository::Dependency& target : targetDependencies) {
        auto targetExe = target.find("exe");
        if (targetExe == target.end()) continue;
        auto info = decodeExe(targetExe->second);
        if (!info) {
            log().error("{}", info.error());
            return std::unexpected(info.error());
        }
        // Every source dependency is looked at, also after a match, so that a broken entry
        // fails the selection wherever it stands.
        bool installed = false;
        for (const repository::Dependency& source : sourceDependencies) {
            auto sourceExe = source.find("exe");
            if (sourceExe == source.end()) {
                log().debug("Not an exe dependency");
                continue;
            }
            log().debug("Source Dependency: {}", sourceExe->second.dump());
            auto sourceInfo = decodeExe(sourceExe->second);
            if (!sourceInfo) {
                log().error("{}", sourceInfo.error());
                return std::unexpected(sourceInfo.error());
            }
            // The whole Path string has to be equal: a source with "redist/a" does not count as
            // having "redist/a/".
            if (sourceInfo->Path == info->Path) {
                log().debug("Dependency {} already installed", info->Path);
                installed = true;
            }
        }
        // Only the source list is compared, so two target entries sharing one new Path are both
        // selected.
        if (!installed) result.push_back(std::move(*info));
    }
    return result;
}

// choosePatch calls this before downloadAndApply or recover starts, so an error here ends the run
// before the application's files are replaced.
core::Status executePatchDependencies(zarn_repository::RepositoryConnector& repo,
                                      const std::vector<repository::Dependency>& sourceDependencies,
                                      const std::vector<repository::Dependency>& targetDependencies,
                                      const std::string& targetVersion,
                                      const progress::RunContext& run) {
    auto newDependencies = determineNewDependencies(sourceDependencies, targetDependencies);
    if (!newDependencies) return std::unexpected(newDependencies.error());

    // Only files below a dependency's own folder are downloaded and checked against the signed
    // manifest, so an installer anywhere else would run unchecked.
    std::vector<std::string> paths;
    for (const repository::DependencyExeInfo& dependency : *newDependencies) {
        // An empty Path needs its own test, because starts_with("") is true for every ExePath.
        if (dependency.Path.empty() || !dependency.ExePath.starts_with(dependency.Path)) {
            return core::fail("apply dependencies: installer {} lies outside its folder \"{}\"",
                              dependency.ExePath, dependency.Path);
        }
        paths.push_back(dependency.Path);
    }

    log().info("Downloading {} dependencies", newDependencies->size());
    // An empty selection does not return early: the download and Apply are still called, with
    // empty lists.
    if (auto st = repo.DownloadDependencies(targetVersion, paths, run); !st) {
        if (core::isCancelled(st.error())) return std::unexpected(core::ErrCancelled());
        return core::wrapped("downloading dependencies: {}", st.error());
    }
    log().info("Done downloading dependencies, applying");

    auto appFolder = repo.GetAbsolutePath({""});
    if (!appFolder) return std::unexpected(appFolder.error());
    const std::int64_t total = repo.GetDependenciesSize(targetVersion);
    auto applied = dependencies::Apply(*appFolder, targetVersion, *newDependencies,
                                       dependencies::GetExecutor, total, run);
    if (!applied) {
        if (core::isCancelled(applied.error())) {
            log().debug("Applying dependencies canceled");
            return std::unexpected(core::ErrCancelled());
        }
        return core::wrapped("apply dependencies: {}", applied.error());
    }
    return {};
}

}  // namespace commands
