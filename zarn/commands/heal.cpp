/*
 * Checks an installation against the complete manifest of its version and, for healing, puts right
 * what differs. Both entry points read the version file and the in-progress record first, since a
 * cut-off run changes which state the files are held to. Verification works from the stored
 * manifest and puts what it finds in a report, leftovers included. Healing holds the installation
 * lock, removes leftovers, fetches the manifest from the repository and hands the repair to
 * RepairInstallation. Around that repair the order is fixed: record written, files repaired,
 * version written, record removed, so that a run stopped in between can be recognised by the next
 * one.
 */
#include "zarn/commands/heal.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/files/files.hpp"
#include "orvane-log/log.hpp"
#include "zarn/commands/install_lock.hpp"
#include "zarn/commands/leftovers.hpp"
#include "zarn/commands/links.hpp"
#include "zarn/commands/progress_reporter.hpp"
#include "zarn/commands/repair.hpp"
#include "zarn/commands/repair_temporaries.hpp"
#include "zarn/commands/repository_source.hpp"
#include "zarn/commands/summary.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// How far the check of an installation has come, as progress records: shared by the workers
// that check the entries.
class CheckProgress {
public:
    // Keeps a reference to `run`, which must outlive this object.
    CheckProgress(const progress::RunContext& run, const manifest::Manifest& complete) : run_(run) {
        record_.StageCount = 1;
        record_.StageCurrent = 1;
        record_.StageName = "verifying";
        // Folders count here because checked() is called for them too; leaving them out would let
        // FilesDone pass the total. The byte sums on both sides skip folders.
        record_.FilesTotal = static_cast<int>(complete.FileEntries.size());
        for (const auto& entry : complete.FileEntries) {
            if (!entry.IsDir()) record_.AmountOfBytes += entry.Size;
        }
    }

    // False when nobody listens; VerifyInstallation then passes FindDamage an empty callback and
    // the workers never take the mutex.
    bool wanted() const { return run_.Overall || run_.Files; }

    // Runs on several workers at once. The per-file record is built from the entry alone and goes
    // out before the lock, so its receiver may be called concurrently; the running totals are
    // changed and sent under the lock, so they go out in rising order.
    void checked(const manifest::FileEntry& entry) {
        if (run_.Files && !entry.IsDir()) {
            run_.Files->send({std::string(entry.Path()), entry.Size, entry.Size});
        }
        const std::lock_guard lock(mutex_);
        record_.FilesDone += 1;
        if (!entry.IsDir()) record_.AmountOfBytesProcessed += entry.Size;
        const auto now = std::chrono::steady_clock::now();
        // At most one overall record per interval, except that the last entry is always reported.
        // With 500 entries and a record just sent, an entry finished 40 ms later is only counted,
        // but entry 500 is sent however short the gap, so a display ends at the full count.
        if (now - sent_ < SEND_EVERY && record_.FilesDone < record_.FilesTotal) return;
        sent_ = now;
        if (run_.Overall) run_.Overall->send(record_);
    }

private:
    static constexpr auto SEND_EVERY = std::chrono::milliseconds(100);

    const progress::RunContext& run_;
    // Guards record_ and sent_ once the workers run.
    std::mutex mutex_;
    progress::PatchProgress record_;
    std::chrono::steady_clock::time_point sent_{};
};

}  // namespace

// Damage is not an error here: it comes back in the report. An error means that the check itself
// could not be carried out.
core::Result<VerifyReport> VerifyInstallation(options::VerifyOptions* options,
                                              const progress::RunContext& run) {
    if (options == nullptr) return core::fail("verify: no options given");
    auto repo = zarn_repository::NewPlainRepository(options->AppName, options->TargetDirectory);
    VerifyReport report;
    auto version = repo.ReadVersion();
    if (!version) return std::unexpected(version.error());
    report.version = *version;
    auto record = ReadInProgress(repo);
    if (!record) return std::unexpected(record.error());
    report.interrupted = *record;
    // A failure to get this path leaves the leftovers empty and does not end the check.
    if (auto appFolder = repo.GetAbsolutePath({""})) {
        for (const auto& folder : FindLeftovers(*appFolder)) {
            report.leftovers.push_back(folder.string());
        }
    }
    // No version together with a record means a first install was cut off. There is no manifest to
    // compare with, so the report goes back early with the record and leftovers but no
    // differences.
    if (*version == repository::NO_VERSION) {
        if (report.interrupted) return report;
        return core::fail("nothing is installed for {} in {}", options->AppName,
                          options->TargetDirectory);
    }

    if (auto checked = repo.CheckStoredDocument(); !checked)
        return std::unexpected(checked.error());
    // The stored key that signed the manifest is checked against the root key as it is read.
    auto complete = repo.GetLocalManifest();
    if (!complete) return std::unexpected(complete.error());
    // An empty target directory means the current one.
    auto root = files::Absolute(options->TargetDirectory.empty()
                                    ? files::fs::path(".")
                                    : files::fs::path(options->TargetDirectory));
    if (!root) return std::unexpected(root.error());
    for (const auto& path : FindRepairTemporaries(*root, *complete)) {
        report.temporaries.push_back(path.string());
    }
    CheckProgress checkProgress(run, *complete);
    EntryChecked checked;
    if (checkProgress.wanted()) {
        // Captured by reference: checkProgress has to stay alive until FindDamage returns.
        checked = [&checkProgress](const manifest::FileEntry& e) { checkProgress.checked(e); };
    }
    auto differences = FindDamage(*root, *complete, core::workerCount(), checked);
    if (!differences) return std::unexpected(differences.error());
    auto links = ReadLinks(repo, *version);
    if (!links) return std::unexpected(links.error());
    // Having no links for this version is a valid result, distinct from a failed read; link damage
    // joins the same list as the manifest's differences.
    if (*links) {
        if (auto added = AddLinkDamage(*root, **links, *differences); !added) {
            return std::unexpected(added.error());
        }
    }
    report.differences = std::move(*differences);
    return report;
}

core::Status ExecuteHeal(options::HealOptions* options, const std::string& authToken,
                         const progress::RunContext& given) {
    ProgressScope scope(PATCH_STAGE_COUNT, given);
    const auto started = std::chrono::steady_clock::now();
    if (options == nullptr) return core::fail("heal: no options given");
    const options::HealOptions& o = *options;

    auto source = repositorySourceOf(o, authToken);
    if (!source) return std::unexpected(source.error());
    auto repo = zarn_repository::NewRepository(*source, o.AppName, o.TargetDirectory);
    if (!repo) return std::unexpected(repo.error());
    // Taken before leftovers are removed and the version and record are read, and held in this
    // local until the function returns, so another run that takes the lock cannot change them
    // midway.
    auto lock = InstallationLock::Acquire(*repo, o.Lock, MissingFolder::Skip);
    if (!lock) return std::unexpected(lock.error());
    if (auto appFolder = repo->GetAbsolutePath({""})) {
        if (auto cleaned = RemoveLeftovers(*appFolder); !cleaned) {
            return std::unexpected(cleaned.error());
        }
    }
    auto installed = repo->ReadVersion();
    if (!installed) return std::unexpected(installed.error());
    auto record = ReadInProgress(*repo);
    if (!record) return std::unexpected(record.error());

    // After an interrupted update the files are on their way to its target version.
    std::string version = *installed;
    // With 1.0 installed and a record from 1.0 to 1.1, the heal goes to 1.1, and the version file
    // follows after the repair. A record without a target version falls back to the installed one.
    if (*record && !(*record)->targetVersion.empty()) version = (*record)->targetVersion;
    if (version == repository::NO_VERSION) {
        return core::fail("nothing is installed for {} in {}", o.AppName, o.TargetDirectory);
    }
    if (auto downloaded = repo->DownloadMetadata(scope.run()); !downloaded) {
        return core::wrapped(core::Failure::DownloadingMetadata, "downloading repo metadata: {}",
                             downloaded.error());
    }
    if (!repo->DoesVersionExist(version)) {
        return core::fail(
            "cannot heal version {}: the repository no longer lists it; patch to a listed "
            "version instead",
            version);
    }
    auto complete = repo->GetCompleteManifest(version, scope.stages());
    if (!complete)
        return core::wrapped(core::Failure::DownloadingFilePermissions,
                             "could not download file permission data: {}", complete.error());

    if (*record) {
        log().warning("An update from {} to {} was cut off; healing to {}",
                      (*record)->sourceVersion, (*record)->targetVersion, version);
    }
    std::vector<manifest::Manifest> previous;
    if (*record) {
        previous = previousManifests(
            *repo, version, {(*record)->sourceVersion, (*record)->targetVersion, *installed});
    }
    // Without a full-install patch only permission flags can be put right; say so before
    // anything is changed.
    if (!CanRepairFrom(*repo, version)) {
        auto root = files::Absolute(o.TargetDirectory.empty() ? files::fs::path(".")
                                                              : files::fs::path(o.TargetDirectory));
        if (!root) return std::unexpected(root.error());
        // This extra pass runs only when there is no patch to take content from. One difference
        // that needs content is enough to refuse; permission differences alone let the heal go on.
        auto damage = FindDamage(*root, *complete);
        if (!damage) return std::unexpected(damage.error());
        if (std::ranges::any_of(*damage, [](const Difference& d) { return !d.modeOnly; })) {
            return core::fail(
                "cannot heal version {}: the repository has no full-install patch of it", version);
        }
    }
    // A repair cut off in turn is finished by the next run, whichever verb it is.
    if (!*record) {
        // Without an earlier record `version` equals the installed one, so this writes, say, 1.1
        // to 1.1, and a later heal picks 1.1 again. An earlier record is left as it stands, which
        // keeps its source version.
        if (auto written = WriteInProgress(*repo, {*installed, version}); !written) return written;
    }
    RepairRequest request{.repo = *repo,
                          .version = version,
                          .complete = *complete,
                          .previous = std::move(previous),
                          .run = scope.run()};
    auto repaired = RepairInstallation(request);
    // After any failure but lack of room the record stays, because files may be partly repaired. A
    // record found at the start stays in either case, as the update it tells of is still
    // unfinished.
    if (!repaired) {
        // A repair refused for lack of room changed nothing: the record this run wrote goes.
        if (!*record && repaired.error().has(core::Failure::NoRoom)) (void)RemoveInProgress(*repo);
        return std::unexpected(repaired.error());
    }
    // Written only once the files match it, and before the record goes: if this write fails, the
    // record still names the version the files are at.
    if (version != *installed) {
        if (auto written = repo->WriteVersion(version); !written) return written;
    }
    if (auto removed = RemoveInProgress(*repo); !removed) return removed;
    if (*repaired == 0) {
        log().info("Nothing to heal: {} {} in {} is intact", o.AppName, version, o.TargetDirectory);
    } else {
        log().info("Healed {} entries of {} {} in {}", *repaired, o.AppName, version,
                   o.TargetDirectory);
    }
    logSummary({.verb = "Heal",
                .appName = o.AppName,
                .version = version,
                .directory = o.TargetDirectory,
                .filesChanged = *repaired,
                .bytesDownloaded = repo->BytesDownloaded(),
                .elapsed = std::chrono::steady_clock::now() - started});
    sendStageDone(scope.stages());
    return {};
}

}  // namespace commands
