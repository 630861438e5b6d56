/*
 * Works out how much disk room a patch run would take, without applying anything. It starts from
 * the installed version, downloads the metadata, settles the target and then replaces the source
 * with NO_VERSION wherever a full install would be needed. The resulting pair, the version really
 * installed and both dependency lists go to PatchRoomNeeded, whose total is the answer. Equal
 * versions end the query early with zero.
 */
#include "zarn/commands/patch_size.hpp"

#include "orvane-log/log.hpp"
#include "zarn/commands/disk_room.hpp"
#include "zarn/commands/in_progress.hpp"
#include "zarn/commands/progress_reporter.hpp"
#include "zarn/commands/repository_source.hpp"
#include "zarn/commands/target_version.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// A version the metadata doesn't list gives the shared empty list. It is static because callers
// keep the address of the result, which must outlive this call.
const std::vector<repository::Dependency>& dependenciesOf(const repository::Metadata& metadata,
                                                          const std::string& version) {
    static const std::vector<repository::Dependency> none;
    auto it = metadata.Versions.find(version);
    return it == metadata.Versions.end() ? none : it->second.Dependencies;
}

}  // namespace

core::Result<std::int64_t> CalculatePatchSize(options::PatchSizeOptions* options,
                                              const std::string& authToken,
                                              const progress::RunContext& given) {
    // Stands before the null check so that even that failure closes the given queues. Failures
    // return without a "done" record; only the successful ways out send one.
    ProgressScope scope(QUERY_STAGE_COUNT, given);
    if (options == nullptr) return core::fail("patch size: no options given");
    const options::PatchSizeOptions& o = *options;

    auto source = repositorySourceOf(o, authToken);
    if (!source) return std::unexpected(source.error());
    auto repo = zarn_repository::NewRepository(*source, o.AppName, o.TargetDirectory);
    if (!repo) return std::unexpected(repo.error());
    auto installed = repo->ReadVersion();
    if (!installed) return std::unexpected(installed.error());
    // A working copy that the fallbacks below overwrite; `installed` keeps the version read from
    // disk, which the room question still needs.
    std::string sourceVersion = *installed;
    // An interrupted update is repaired from the full-install patch; count it as one.
    auto interrupted = ReadInProgress(*repo);
    if (!interrupted) return std::unexpected(interrupted.error());
    if (*interrupted) {
        log().info("An interrupted update was found; counting a full install");
        sourceVersion = std::string(repository::NO_VERSION);
    }
    // Answers without downloading metadata, which is possible only when a fixed version was
    // requested. An interrupted update must not end here: its recorded version may equal the
    // target while a full install is still due.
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
    // Catches the case the earlier check can't decide: the newest version was asked for and turns
    // out to be the installed one.
    if (sourceVersion == targetVersion) {
        log().info("Already at {}, patch size is zero", targetVersion);
        sendStageDone(scope.stages());
        return 0;
    }
    log().info("Fetching patch size between {} and {}", sourceVersion, targetVersion);
    // The dependencies are those the installed version lacks, before any fallback.
    const std::string dependencySource = sourceVersion;

    // Example: 1.0 is installed but no longer listed. The source becomes NO_VERSION while
    // dependencySource stays 1.0, for which dependenciesOf finds nothing, so the target's
    // dependencies are compared with an empty list.
    if (sourceVersion != repository::NO_VERSION && !repo->DoesVersionExist(sourceVersion)) {
        log().warning(
            "Version {} no longer exists according to the repo, assuming full new "
            "download",
            sourceVersion);
        sourceVersion = std::string(repository::NO_VERSION);
    }
    auto exists = repo->DoesPatchExist(sourceVersion, targetVersion);
    if (!exists) return std::unexpected(exists.error());
    // Must come before the size lookups, so that they ask about the pair a run would really use.
    if (!*exists) sourceVersion = std::string(repository::NO_VERSION);

    const std::int64_t sizeSource =
        sourceVersion == repository::NO_VERSION ? 0 : repo->GetCompleteSize(sourceVersion);
    const std::int64_t sizeTarget = repo->GetCompleteSize(targetVersion);
    const auto [packed, unpacked] = repo->GetPatchSize(sourceVersion, targetVersion);
    std::int64_t difference = 0;
    // The difference is only logged and may be negative: from 700 to 500 bytes gives -200. Only a
    // result that doesn't fit in 64 bits fails, where a plain subtraction would be undefined
    // behaviour.
    if (__builtin_sub_overflow(sizeTarget, sizeSource, &difference)) {
        return core::fail("patch size: the sizes in the repository metadata are too large");
    }
    log().debug(
        "\nSize source: {}\nSize target: {}\nSize difference: {}\nSize packed: {}\nSize "
        "unpacked: {}\n",
        sizeSource, sizeTarget, difference, packed, unpacked);

    // The same count the patch operation checks before it downloads: the run's fullest moment
    // on the target's file system, from the manifests of both versions.
    const RoomQuestion question{.installedVersion = *installed,
                                .sourceVersion = sourceVersion,
                                .targetVersion = targetVersion,
                                .inPlace = true,
                                .removesInstalled = sourceVersion == repository::NO_VERSION &&
                                                    *installed != repository::NO_VERSION,
                                .sourceDependencies = &dependenciesOf(metadata, dependencySource),
                                .targetDependencies = &dependenciesOf(metadata, targetVersion)};
    // Removal of the installed version is counted when a full install replaces one: with 1.0
    // installed and no direct patch, removesInstalled is true, but on a first install it is false.
    auto total = PatchRoomNeeded(*repo, question, o.TargetDirectory);
    if (!total) return std::unexpected(total.error());
    const std::int64_t maxSize = *total;
    log().info("Done getting patch size: {} bytes", maxSize);
    sendStageDone(scope.stages());
    return maxSize;
}

}  // namespace commands
