#include "zarn/commands/patch.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/files/files.hpp"
#include "common/files/own_files.hpp"
#include "common/files/scratch_folder.hpp"
#include "common/repository/paths.hpp"
#include "common/xdelta/xdelta.hpp"
#include "orvane-log/log.hpp"
#include "zarn/commands/conflicts.hpp"
#include "zarn/commands/damage.hpp"
#include "zarn/commands/disk_room.hpp"
#include "zarn/commands/in_progress.hpp"
#include "zarn/commands/install_lock.hpp"
#include "zarn/commands/leftovers.hpp"
#include "zarn/commands/links.hpp"
#include "zarn/commands/listed_files.hpp"
#include "zarn/commands/patch_dependencies.hpp"
#include "zarn/commands/patch_folder.hpp"
#include "zarn/commands/progress_reporter.hpp"
#include "zarn/commands/repair.hpp"
#include "zarn/commands/repository_source.hpp"
#include "zarn/commands/summary.hpp"
#include "zarn/commands/target_version.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// A cancellation point: checked without waiting.
bool cancelledAt(const std::stop_token& token, std::string_view where) {
    if (!token.stop_requested()) return false;
    log().debug("{}", where);
    return true;
}

// What one run works with once the versions are chosen.
struct Run {
    options::PatchOptions& options;
    zarn_repository::RepositoryConnector& repo;
    const progress::RunContext& context;
    std::string sourceVersion;
    std::string targetVersion{};
    bool patchingInPlace = false;
    bool sourceGiven = false;
    bool reinstallViaBasePatch = false;
    // Left by an earlier run that was cut off: the files may be a mix of two versions.
    std::optional<InProgressRecord> interrupted;
    std::string installedVersion;  // as the version file says, before any fallback
    // Found before anything is downloaded when the patch runs between two versions (and so
    // carries deltas); a full install looks for the program only if it meets a delta.
    std::optional<executor::ExecutorFactory> xdelta{};
    int changed = 0;  // entries the patch or the repair changed
};

// Marks the installation as being changed, so that a run cut off from here on is repaired by the
// next one. Only an update in place changes an existing installation.
core::Status markInProgress(const Run& run) {
    if (!run.patchingInPlace) return {};
    return WriteInProgress(run.repo, {run.installedVersion, run.targetVersion});
}

// A fresh folder "t<random digits>" inside the application folder, made exclusively so that two
// runs never share one. The folder is removed on every way out.
core::Result<files::ScratchFolder> createExtractionFolder(const std::string& appFolder) {
    const fs::path parent = files::FromUtf8(appFolder);
    if (auto made = files::MkdirAll(parent, 0777); !made) return std::unexpected(made.error());
    return files::ScratchFolder::Create(parent, "t");
}

// The list of links is a help for verify and repairs, not part of the installation: a failure
// to write it is logged and the run goes on.
void recordLinks(const zarn_repository::RepositoryConnector& repo, std::string_view version,
                 const core::Result<LinkList>& links) {
    if (auto recorded = RecordCollectedLinks(repo, version, links); !recorded) {
        log().warning("{}", recorded.error());
    }
}

// Looks at every path the patch creates before the first change to the target. `versions` are
// those whose files may already stand there. Without the stored manifest of one of them the
// paths it put in place cannot be told from a person's files, and the check is left out.
core::Status checkTargetIsFree(Run& run, const manifest::Manifest& complete,
                               std::initializer_list<std::string> versions) {
    if (!run.patchingInPlace) return {};  // a separate target is new to this run
    ConflictCheck check{.target = files::FromUtf8(run.options.TargetDirectory),
                        .appName = run.options.AppName,
                        .version = run.targetVersion,
                        .complete = complete,
                        .listed = {}};
    std::vector<std::string> seen;
    for (const std::string& version : versions) {
        if (version.empty() || version == repository::NO_VERSION ||
            std::ranges::find(seen, version) != seen.end()) {
            continue;
        }
        seen.push_back(version);
        auto stored = run.repo.GetStoredManifest(version);
        if (!stored) {
            log().warning("Cannot tell the files of {} from others before patching: {}", version,
                          stored.error());
            return {};
        }
        check.listed.push_back(std::move(*stored));
    }
    return CheckConflicts(check);
}

// Steps from the reinstall's uninstall to the version file: everything that runs while a
// downloaded patch may lie in the application folder.
core::Status downloadAndApply(Run& run) {
    options::PatchOptions& o = run.options;
    if (run.reinstallViaBasePatch && !run.sourceGiven) {
        if (cancelledAt(run.context.Cancel, "Cancelling patch before removing existing versions")) {
            return std::unexpected(core::ErrCancelled());
        }
        auto complete = run.repo.GetCompleteManifest(run.targetVersion, run.context.Stages);
        if (!complete)
            return core::wrapped(core::Failure::DownloadingFilePermissions,
                                 "could not download file permission data: {}", complete.error());
        if (auto free = checkTargetIsFree(run, *complete, {run.installedVersion}); !free) {
            return free;
        }
        if (auto marked = markInProgress(run); !marked) return marked;
        if (auto removed = RemoveInstalledFiles(run.repo); !removed) {
            return core::wrapped("could not remove existing files for reinstall: {}",
                                 removed.error());
        }
        // The removal emptied the application folder, and took the record and the verified
        // metadata with it: a later exe-path or verify reads that metadata.
        if (auto marked = markInProgress(run); !marked) return marked;
        if (auto stored = run.repo.StoreVerifiedMetadata(); !stored) {
            return core::wrapped("storing the repository metadata again: {}", stored.error());
        }
    }

    log().info("Downloading patch");
    if (auto downloaded = run.repo.DownloadPatch(run.sourceVersion, run.targetVersion, run.context);
        !downloaded) {
        if (core::isCancelled(downloaded.error())) return std::unexpected(core::ErrCancelled());
        return core::wrapped(core::Failure::DownloadingPatch, "downloading patch: {}",
                             downloaded.error());
    }

    auto archive = run.repo.GetAbsolutePath(
        {repository::GetArchivePath(run.sourceVersion, run.targetVersion)});
    if (!archive) return std::unexpected(archive.error());
    auto appFolder = run.repo.GetAbsolutePath({""});
    if (!appFolder) return std::unexpected(appFolder.error());

    auto extraction = createExtractionFolder(*appFolder);
    if (!extraction)
        return core::wrapped("creating temp extraction directory: {}", extraction.error());

    if (auto info = files::Stat(*archive); !info) {
        log().error("Could not find patch {}: {}", *archive, info.error());
    }

    auto complete = run.repo.GetCompleteManifest(run.targetVersion, run.context.Stages);
    if (!complete)
        return core::wrapped(core::Failure::DownloadingFilePermissions,
                             "could not download file permission data: {}", complete.error());

    const executor::ExecutorFactory xdeltaRunner =
        run.xdelta ? *run.xdelta : xdelta::FindWhenNeeded(o.XDeltaPath);

    if (cancelledAt(run.context.Cancel, "Cancelling before apply patch")) {
        return std::unexpected(core::ErrCancelled());
    }
    // After the reinstall's removal only what this run itself brought can stand in the way.
    if (!(run.reinstallViaBasePatch && !run.sourceGiven)) {
        if (auto free = checkTargetIsFree(run, *complete, {run.installedVersion}); !free) {
            return free;
        }
    }

    if (auto marked = markInProgress(run); !marked) return marked;
    log().info("Applying patch");
    if (auto applied = xdelta::ApplyPatch({.Source = o.SourceDirectory,
                                           .Destination = o.TargetDirectory,
                                           .Archive = *archive,
                                           .TempExtraction = extraction->path().string(),
                                           .ConsumeArchive = true},
                                          xdeltaRunner, *complete, run.context, &run.changed);
        !applied) {
        return applied;
    }
    if (!run.patchingInPlace) {
        log().info("Applied to separate folder, need to copy remaining files");
        if (auto copied = xdelta::CopyUnchangedFiles(o.SourceDirectory, o.TargetDirectory,
                                                     *complete, run.context.Files);
            !copied) {
            return copied;
        }
    }

    // Decoded files come with default permission bits; the manifest says which they get.
    auto settled = SettleModesAndCollectLinks(o.TargetDirectory, *complete);
    if (!settled) return std::unexpected(settled.error());

    log().info("Done applying patch");
    recordLinks(run.repo, run.targetVersion, settled->links);
    // The in-progress record goes once the downloaded patch is gone too (below).
    return run.repo.WriteVersion(run.targetVersion);
}

// After an interrupted update: the target version is healed from its full-install patch, taking
// only what differs, and what only the versions in between listed is removed.
core::Status recover(Run& run) {
    const InProgressRecord& record = *run.interrupted;
    if (auto stale = cleanupDownloadedPatch(run.repo, record.sourceVersion, record.targetVersion);
        !stale) {
        log().debug("Could not remove the patch of the interrupted run: {}", stale.error());
    }
    auto complete = run.repo.GetCompleteManifest(run.targetVersion, run.context.Stages);
    if (!complete)
        return core::wrapped(core::Failure::DownloadingFilePermissions,
                             "could not download file permission data: {}", complete.error());
    // The files of both versions of the cut-off update may stand there, whole or in part.
    if (auto free = checkTargetIsFree(
            run, *complete, {record.sourceVersion, record.targetVersion, run.installedVersion});
        !free) {
        return free;
    }
    // The record stays as the interrupted run wrote it until the repair is complete.
    RepairRequest request{.repo = run.repo,
                          .version = run.targetVersion,
                          .complete = *complete,
                          .previous = previousManifests(
                              run.repo, run.targetVersion,
                              {record.sourceVersion, record.targetVersion, run.installedVersion}),
                          .run = run.context};
    auto repaired = RepairInstallation(request);
    if (!repaired) {
        if (core::isCancelled(repaired.error())) return std::unexpected(core::ErrCancelled());
        return std::unexpected(repaired.error());
    }
    // The repair kept the links of the version once its files were in place.
    log().info("Repaired {} entries", *repaired);
    run.changed = *repaired;
    if (auto written = run.repo.WriteVersion(run.targetVersion); !written) return written;
    // A reinstall that was cut off had downloaded the full-install patch, which the repair leaves
    // where it needed nothing from it. The record stays until it is gone, so that a run cut off
    // before then is finished by the next one.
    if (auto stale = cleanupDownloadedPatch(run.repo, repository::NO_VERSION, run.targetVersion);
        !stale) {
        log().warning("Failed to cleanup downloaded patch: {}", stale.error());
        return std::unexpected(core::CleanupError(stale.error()));
    }
    return RemoveInProgress(run.repo);
}

// The versions a repository lists, for the error of a version it does not list: the newest few,
// newest last, and how many older ones were left out.
std::string listedVersions(const repository::Metadata& metadata) {
    constexpr std::size_t SHOWN = 10;
    std::vector<std::string> names = metadata.VersionOrder;
    if (names.empty()) {
        for (const auto& [name, version] : metadata.Versions) names.push_back(name);
    }
    if (names.empty()) return "; the repository lists no versions";
    const std::size_t left = names.size() > SHOWN ? names.size() - SHOWN : 0;
    std::string text = fmt::format(
        "; the repository has {}",
        fmt::join(names.begin() + static_cast<std::ptrdiff_t>(left), names.end(), ", "));
    if (left > 0) text += fmt::format(" (and {} older)", left);
    return text;
}

// The steps before anything is downloaded into the target: versions, metadata, dependencies.
// Returns true in `finished` when there is nothing to patch.
core::Status choosePatch(Run& run, bool& finished) {
    options::PatchOptions& o = run.options;
    if (cancelledAt(run.context.Cancel, "Cancelling patch before downloading metadata")) {
        return std::unexpected(core::ErrCancelled());
    }
    if (auto downloaded = run.repo.DownloadMetadata(run.context); !downloaded) {
        if (core::isCancelled(downloaded.error())) return std::unexpected(core::ErrCancelled());
        return core::wrapped(core::Failure::DownloadingMetadata, "downloading repo metadata: {}",
                             downloaded.error());
    }
    const repository::Metadata& metadata = run.repo.Info().MetaData;

    run.targetVersion = chooseTargetVersion(metadata, o.TargetVersion, o.NewestVersion);
    if (run.sourceVersion == run.targetVersion && !run.interrupted) {
        log().info("Already at newest version.");
        finished = true;
        return {};
    }

    auto target = metadata.Versions.find(run.targetVersion);
    if (target == metadata.Versions.end()) {
        return core::fail("could not find target version {} metadata{}", run.targetVersion,
                          listedVersions(metadata));
    }
    static const std::vector<repository::Dependency> none;
    const std::vector<repository::Dependency>* sourceDependencies = &none;
    if (auto source = metadata.Versions.find(run.sourceVersion);
        source != metadata.Versions.end()) {
        sourceDependencies = &source->second.Dependencies;
    } else if (run.sourceVersion != repository::NO_VERSION) {
        log().info(
            "Could not find source version {} (patching to {}), falling back to reinstall "
            "via -1 patch",
            run.sourceVersion, run.targetVersion);
        run.sourceVersion = std::string(repository::NO_VERSION);
        run.reinstallViaBasePatch = true;
    }
    log().info("Patching from {} to {}", run.sourceVersion, run.targetVersion);

    const bool fullInstall = run.interrupted || run.sourceVersion == repository::NO_VERSION ||
                             !target->second.Patches.contains(run.sourceVersion);
    if (!fullInstall) {
        auto runner = xdelta::GetExecutorFunc(o.XDeltaPath);
        if (!runner) return core::wrapped("Could not find xdelta: {}", runner.error());
        run.xdelta = std::move(*runner);
    }

    // Before the dependencies and the patch are downloaded: a run that cannot fit changes nothing.
    // A repair after an interrupted update takes only what differs and is not counted.
    if (!run.interrupted) {
        const bool direct = !fullInstall;
        const RoomQuestion room{
            .installedVersion = run.installedVersion,
            .sourceVersion = direct ? run.sourceVersion : std::string(repository::NO_VERSION),
            .targetVersion = run.targetVersion,
            .inPlace = run.patchingInPlace,
            .removesInstalled =
                !direct && !run.sourceGiven && run.installedVersion != repository::NO_VERSION,
            .sourceDependencies = sourceDependencies,
            .targetDependencies = &target->second.Dependencies};
        if (auto fits = CheckRoomFor(run.repo, room, o.TargetDirectory); !fits) return fits;
    }

    if (cancelledAt(run.context.Cancel, "Cancelling patch before executing dependencies")) {
        return std::unexpected(core::ErrCancelled());
    }
    if (auto installed =
            executePatchDependencies(run.repo, *sourceDependencies, target->second.Dependencies,
                                     run.targetVersion, run.context);
        !installed) {
        return installed;
    }

    if (!target->second.Patches.contains(run.sourceVersion)) {
        log().info(
            "Could not find version patch from {} to {}, falling back to reinstall via -1 "
            "patch",
            run.sourceVersion, run.targetVersion);
        run.sourceVersion = std::string(repository::NO_VERSION);
        run.reinstallViaBasePatch = true;
    }
    return {};
}

struct PatchTargets {
    zarn_repository::RepositoryConnector& repo;        // the target directory's
    zarn_repository::RepositoryConnector& sourceRepo;  // the source directory's (may be the same)
    bool patchingInPlace;
    bool sourceGiven;
};

// The patch from reading the installed version to writing the new one, under the lock.
core::Status patchLocked(options::PatchOptions& o, const PatchTargets& targets,
                         const progress::RunContext& context,
                         std::chrono::steady_clock::time_point started) {
    zarn_repository::RepositoryConnector& repo = targets.repo;
    zarn_repository::RepositoryConnector& sourceRepo = targets.sourceRepo;
    const bool patchingInPlace = targets.patchingInPlace;
    const bool sourceGiven = targets.sourceGiven;
    auto sourceVersion = sourceRepo.ReadVersion();
    if (!sourceVersion) return std::unexpected(sourceVersion.error());
    std::optional<InProgressRecord> interrupted;
    if (patchingInPlace) {
        auto record = ReadInProgress(repo);
        if (!record) return std::unexpected(record.error());
        interrupted = *record;
    }
    if (interrupted && interrupted->targetVersion == repository::NO_VERSION) {
        log().warning(
            "The installation in {} is damaged: an uninstall of {} was cut off; "
            "installing again",
            o.TargetDirectory, interrupted->sourceVersion);
    } else if (interrupted) {
        log().warning(
            "The installation in {} is damaged: an update from {} to {} was cut off; repairing it",
            o.TargetDirectory, interrupted->sourceVersion, interrupted->targetVersion);
    } else if (!o.NewestVersion && *sourceVersion == o.TargetVersion) {
        return core::fail(core::Failure::AlreadyAtVersion, "Already at requested version: {}",
                          *sourceVersion);
    }

    Run run{.options = o,
            .repo = repo,
            .context = context,
            .sourceVersion = *sourceVersion,
            .patchingInPlace = patchingInPlace,
            .sourceGiven = sourceGiven,
            .interrupted = interrupted,
            .installedVersion = *sourceVersion};
    // The closing line goes out before the final stage record, which ends the run's progress.
    const auto finish = [&](std::string_view version) {
        logSummary({.verb = "Patch",
                    .appName = o.AppName,
                    .version = version,
                    .directory = o.TargetDirectory,
                    .filesChanged = run.changed,
                    .bytesDownloaded = repo.BytesDownloaded(),
                    .elapsed = std::chrono::steady_clock::now() - started});
        sendStageDone(run.context.Stages);
    };
    bool finished = false;
    if (auto chosen = choosePatch(run, finished); !chosen) return chosen;
    if (finished) {
        finish(run.sourceVersion);
        return {};
    }

    if (run.interrupted) {
        if (CanRepairFrom(run.repo, run.targetVersion)) {
            core::Status recovered = recover(run);
            if (recovered) finish(run.targetVersion);
            return recovered;
        }
        // Without a full-install patch to take files from, only the full reinstall is left.
        run.sourceVersion = std::string(repository::NO_VERSION);
        run.reinstallViaBasePatch = true;
    }
    core::Status result = downloadAndApply(run);
    log().debug("Cleaning up downloaded patch");
    // A run that failed (and was not cancelled) keeps what its downloads brought, partial files
    // and checked finished ones, so that the next run continues them instead of starting over.
    const bool keepPartials =
        !result && !core::isCancelled(result.error()) && !run.context.Cancel.stop_requested();
    if (auto cleaned = keepPartials
                           ? keepDownloadsForNextRun(repo, run.sourceVersion, run.targetVersion)
                           : cleanupDownloadedPatch(repo, run.sourceVersion, run.targetVersion);
        !cleaned) {
        log().warning("Failed to cleanup downloaded patch: {}", cleaned.error());
        if (result) sendStageDone(run.context.Stages);
        return std::unexpected(core::CleanupError(cleaned.error()));
    }
    // The record goes last: a run cut off before here left the downloaded patch, and the next
    // run, finding the record, finishes the job and removes it.
    if (result) result = RemoveInProgress(repo);
    if (result) finish(run.targetVersion);
    return result;
}

// A first install that failed before it changed the target removes what it made: the folders
// the lock made and what came into them. A separate target directory is new to this run and goes
// whole. An install cut off while its files were being placed leaves its in-progress record for
// the next run to finish, and stays.
void discardFailedInstall(const zarn_repository::RepositoryConnector& repo, InstallationLock& lock,
                          bool patchingInPlace) {
    if (lock.created().empty()) return;
    if (patchingInPlace) {
        auto record = ReadInProgress(repo);
        if (!record || *record) return;
    }
    // An install that completed and failed only in its clean-up keeps its files and the
    // metadata that lets uninstall remove them.
    auto version =
        zarn_repository::NewPlainRepository(repo.AppName(), repo.TargetPath()).ReadVersion();
    if (!version || *version != repository::NO_VERSION) return;
    auto appFolder = repo.GetAbsolutePath({""});
    if (!appFolder) return;
    log().info("Removing what the failed install made in {}", repo.TargetPath());
    if (patchingInPlace) {
        // What the downloads brought stays for the next run, and so do the folders that hold it.
        auto kept = emptyAllButKeptDownloads(*appFolder);
        if (!kept) {
            log().warning("Could not remove what the failed install made: {}", kept.error());
            return;
        }
        if (*kept) {
            log().info("Keeping the downloads in {} for the next run", *appFolder);
            return;
        }
    }
    core::Status removed = EmptyApplicationFolder(*appFolder);
    if (removed) removed = lock.RemoveAndRelease();
    if (removed && !patchingInPlace) {
        removed = files::RemoveAll(lock.created().front());
    } else if (removed) {
        for (auto folder = lock.created().rbegin(); removed && folder != lock.created().rend();
             ++folder) {
            removed = removeIfEmpty(*folder);
        }
    }
    if (!removed)
        log().warning("Could not remove what the failed install made: {}", removed.error());
}

}  // namespace

core::Status ExecutePatch(options::PatchOptions* options, const std::string& authToken,
                          const progress::RunContext& given) {
    ProgressScope scope(PATCH_STAGE_COUNT, given);
    const auto started = std::chrono::steady_clock::now();
    if (options == nullptr) return core::fail("patch: no options given");
    options::PatchOptions& o = *options;

    const bool sourceGiven = !o.SourceDirectory.empty();
    if (!sourceGiven) {
        log().debug("No source directory given, using target directory (ie, updating in place)");
        o.SourceDirectory = o.TargetDirectory;
    }
    const bool patchingInPlace = o.SourceDirectory == o.TargetDirectory;
    if (!patchingInPlace) {
        auto exists = files::Stat(o.TargetDirectory);
        if (exists || !files::isNotExist(exists.error())) {
            return core::fail("Cannot patch to separate directory that already exists ({})",
                              o.TargetDirectory);
        }
    }

    auto source = repositorySourceOf(o, authToken);
    if (!source) return std::unexpected(source.error());
    auto repo = zarn_repository::NewRepository(*source, o.AppName, o.TargetDirectory);
    if (!repo) return std::unexpected(repo.error());
    auto sourceRepo = zarn_repository::NewRepository(*source, o.AppName, o.SourceDirectory);
    if (!sourceRepo) return std::unexpected(sourceRepo.error());

    // Everything from reading the installed version to writing the new one happens under the
    // installation's lock. The daemon's waits end with the command's cancellation.
    options::LockWait wait = o.Lock;
    if (!wait.token.stop_possible()) wait.token = scope.run().Cancel;
    auto lock = InstallationLock::Acquire(*repo, wait, MissingFolder::Create);
    if (!lock) return std::unexpected(lock.error());
    if (auto appFolder = repo->GetAbsolutePath({""})) {
        if (auto cleaned = RemoveLeftovers(*appFolder); !cleaned) {
            return std::unexpected(cleaned.error());
        }
    }
    const PatchTargets targets{*repo, *sourceRepo, patchingInPlace, sourceGiven};
    core::Status result = patchLocked(o, targets, scope.run(), started);
    if (!result) discardFailedInstall(*repo, *lock, patchingInPlace);
    return result;
}

}  // namespace commands
