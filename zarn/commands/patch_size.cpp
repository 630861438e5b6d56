/*
 * Estimates a patch run's disk use from sizes in the repository metadata. The installed version,
 * an unfinished update and the options settle a source and a target version, and equal versions
 * end the work early with zero. The source falls back to NO_VERSION, a full install, when no
 * direct patch can be used, and that choice decides which sizes enter the sum. Additions that
 * would overflow become errors, and the progress scope closes the caller's queues on each return.
 */
#include "zarn/commands/patch_size.hpp"

#include <cmath>
#include <initializer_list>

#include "orvane-log/log.hpp"
#include "zarn/commands/in_progress.hpp"
#include "zarn/commands/patch_dependencies.hpp"
#include "zarn/commands/progress_reporter.hpp"
#include "zarn/commands/repository_source.hpp"
#include "zarn/commands/target_version.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

const std::vector<repository::Dependency>& dependenciesOf(const repository::Metadata& metadata,
                                                          const std::string& version) {
    // Static because the function returns a reference, which must outlive the call. A version the
    // metadata does not list, NO_VERSION included if it has no entry, gets this empty list.
    static const std::vector<repository::Dependency> none;
    auto it = metadata.Versions.find(version);
    return it == metadata.Versions.end() ? none : it->second.Dependencies;
}

// Sizes come from the metadata document; a sum that does not fit is refused instead of wrapping.
core::Result<std::int64_t> checkedSum(std::initializer_list<std::int64_t> terms) {
    std::int64_t sum = 0;
    for (std::int64_t term : terms) {
        // The builtin returns true on overflow and leaves a wrapped value in sum, which the error
        // return discards.
        if (__builtin_add_overflow(sum, term, &sum)) {
            return core::fail("patch size: the sizes in the repository metadata are too large");
        }
    }
    return sum;
}

}  // namespace

core::Result<std::int64_t> CalculatePatchSize(options::PatchSizeOptions* options,
                                              const std::string& authToken,
                                              const progress::RunContext& given) {
    // Stands before the null check so that even that return closes the queues of the caller.
    ProgressScope scope(QUERY_STAGE_COUNT, given);
    if (options == nullptr) return core::fail("patch size: no options given");
    const options::PatchSizeOptions& o = *options;

    auto source = repositorySourceOf(o, authToken);
    if (!source) return std::unexpected(source.error());
    auto repo = zarn_repository::NewRepository(*source, o.AppName, o.TargetDirectory);
    if (!repo) return std::unexpected(repo.error());
    auto installed = repo->ReadVersion();
    if (!installed) return std::unexpected(installed.error());
    std::string sourceVersion = *installed;
    // An interrupted update is repaired from the full-install patch; count it as one.
    auto interrupted = ReadInProgress(*repo);
    if (!interrupted) return std::unexpected(interrupted.error());
    if (*interrupted) {
        log().info("An interrupted update was found; counting a full install");
        sourceVersion = std::string(repository::NO_VERSION);
    }
    // This exit spares the metadata download, so it needs a target known beforehand; the newest
    // version is known only from the metadata. After an interrupted update the files may not match
    // the version read, so zero would be wrong.
    if (!*interrupted && !o.NewestVersion && sourceVersion == o.TargetVersion) {
        log().info("Already at {}, patch size is zero", o.TargetVersion);
        sendStageDone(scope.stages());
        return 0;
    }

    if (auto downloaded = repo->DownloadMetadata(scope.run()); !downloaded) {
        return core::wrapped(core::Failure::DownloadingMetadata, "downloading repo metadata: {}",
                             downloaded.error());
    }
    const repository::Metadata& metadata = repo->Info().MetaData;
    const std::string targetVersion =
        chooseTargetVersion(metadata, o.TargetVersion, o.NewestVersion);
    // Catches what the first check could not decide, such as a request for the newest version when
    // it is already installed.
    if (sourceVersion == targetVersion) {
        log().info("Already at {}, patch size is zero", targetVersion);
        sendStageDone(scope.stages());
        return 0;
    }
    log().info("Fetching patch size between {} and {}", sourceVersion, targetVersion);

    // Runs before the fallbacks below can change sourceVersion, so dependencies of the installed
    // version are still taken into account when its patch turns out to be a full install.
    auto newDependencies = determineNewDependencies(dependenciesOf(metadata, sourceVersion),
                                                    dependenciesOf(metadata, targetVersion));
    if (!newDependencies) return std::unexpected(newDependencies.error());
    std::int64_t dependenciesSize = 0;
    for (const repository::DependencyExeInfo& dependency : *newDependencies) {
        // A size text that yields no number adds nothing to the sum and is not an error.
        if (auto size = repository::TrySizeFromText(dependency.DependencySize)) {
            auto sum = checkedSum({dependenciesSize, *size});
            if (!sum) return std::unexpected(sum.error());
            dependenciesSize = *sum;
        }
    }
    log().debug("Size of new dependencies: {}", dependenciesSize);

    if (sourceVersion != repository::NO_VERSION && !repo->DoesVersionExist(sourceVersion)) {
        log().warning(
            "Version {} no longer exists according to the repo, assuming full new "
            "download",
            sourceVersion);
        sourceVersion = std::string(repository::NO_VERSION);
    }
    auto exists = repo->DoesPatchExist(sourceVersion, targetVersion);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) sourceVersion = std::string(repository::NO_VERSION);

    // Without a source the difference below is the whole target size.
    const std::int64_t sizeSource =
        sourceVersion == repository::NO_VERSION ? 0 : repo->GetCompleteSize(sourceVersion);
    const std::int64_t sizeTarget = repo->GetCompleteSize(targetVersion);
    const auto [packed, unpacked] = repo->GetPatchSize(sourceVersion, targetVersion);

    // A full install is not counted unpacked: its archive is the whole new content.
    const bool direct = sourceVersion != repository::NO_VERSION;
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(sizeTarget, sizeSource, &difference)) {
        return core::fail("patch size: the sizes in the repository metadata are too large");
    }
    // With packed 100, unpacked 250 and sizes going from 1000 to 1100, a direct patch needs 100 +
    // 100 + 250 = 450. The margin makes that 463.5, cut to 463, and dependencies of 50 bring the
    // result to 513.
    auto spaceNeeded = checkedSum({packed, difference, direct ? unpacked : 0});
    if (!spaceNeeded) return std::unexpected(spaceNeeded.error());
    log().debug(
        "\nSize source: {}\nSize target: {}\nSize difference: {}\nSize packed: {}\nSize "
        "unpacked: {}\n",
        sizeSource, sizeTarget, difference, packed, unpacked);

    // Cut toward zero; the margin is not applied to the dependencies. A product beyond the range
    // of the result counts as too large too.
    const double withMargin = static_cast<double>(*spaceNeeded) * PATCH_SIZE_MARGIN;
    // The limit lies just under 2^63, about 9.22e18, because casting a double outside the
    // integer's range is undefined. Written as a negation, the test would refuse NaN too.
    if (!(std::fabs(withMargin) < 9.2e18)) {
        return core::fail("patch size: the sizes in the repository metadata are too large");
    }
    auto total = checkedSum({dependenciesSize, static_cast<std::int64_t>(withMargin)});
    if (!total) return std::unexpected(total.error());
    const std::int64_t maxSize = *total;
    log().info("Done getting patch size: {} bytes", maxSize);
    sendStageDone(scope.stages());
    return maxSize;
}

}  // namespace commands
