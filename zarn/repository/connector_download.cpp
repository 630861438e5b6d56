// Folder downloads: the entries of a repository folder listed in its signed manifest, with the
// stage records that follow the bytes, and the checks that patch files and installers are exactly
// what the signed manifest lists before anyone uses them.

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/core/parallel.hpp"
#include "common/core/scope_exit.hpp"
#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "common/files/own_files.hpp"
#include "common/integrity/hash.hpp"
#include "common/integrity/pgp.hpp"
#include "orvane-log/log.hpp"
#include "zarn/repository/connector.hpp"
#include "zarn/repository/download.hpp"
#include "zarn/repository/fetcher.hpp"
#include "zarn/repository/limits.hpp"
#include "zarn/repository/resume.hpp"

namespace zarn_repository {

namespace fs = std::filesystem;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("repository");
}

bool matchesPrefix(std::string_view path, const PathPrefixes& prefixes) {
    if (!prefixes) return true;
    for (const std::string& prefix : *prefixes) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

// Which entries of a folder a download takes: by prefix, or exactly the listed paths. The listed
// paths are looked up in a set, since a repair may list thousands of a manifest's entries.
struct Selection {
    PathPrefixes prefixes;
    const std::vector<std::string>* exact = nullptr;
    std::unordered_set<std::string_view> exactSet;  // views of *exact

    static Selection byPrefix(PathPrefixes prefixes) {
        Selection selection;
        selection.prefixes = std::move(prefixes);
        return selection;
    }
    static Selection of(const std::vector<std::string>& paths) {
        Selection selection;
        selection.exact = &paths;
        selection.exactSet.insert(paths.begin(), paths.end());
        return selection;
    }

    bool keeps(std::string_view path) const {
        if (exact != nullptr) return exactSet.contains(path);
        return matchesPrefix(path, prefixes);
    }
};

// Checks the downloaded copies of the selected file entries against their size and hash, on one
// thread per core. A copy that the download already saw to be exactly its entry's content, as it
// wrote it, is not read again. The error names the file, so that a user can tell which download
// was damaged; with several damaged files it is the first in manifest order, as a single thread
// would report.
core::Status checkDownloaded(RepositoryConnector& connector, const manifest::Manifest& m,
                             std::string_view urlPath, const Selection& selection,
                             std::string_view what) {
    TRY_ASSIGN(auto root, connector.GetAbsolutePath({""}));
    TRY_ASSIGN(auto folder, files::JoinInside(root, urlPath));
    // The confirmations are taken here, one after the other: they share one lock, which the
    // threads would only queue for.
    SizeCaps* caps = connector.DownloadCaps();
    std::vector<std::size_t> unchecked;
    for (std::size_t index = 0; index < m.FileEntries.size(); ++index) {
        const manifest::FileEntry& entry = m.FileEntries[index];
        if (entry.IsDir() || !selection.keeps(entry.Path())) continue;
        if (caps &&
            caps->takeConfirmed(fmt::format("{}/{}", urlPath, entry.Path()), entry.Hash())) {
            continue;
        }
        unchecked.push_back(index);
    }
    std::mutex mutex;
    std::optional<std::pair<std::size_t, core::Error>> failure;
    auto fail = [&](std::size_t index, core::Error error) {
        std::lock_guard lock(mutex);
        if (!failure || index < failure->first) failure.emplace(index, std::move(error));
        return false;
    };
    core::ParallelFor(unchecked.size(), core::workerCount(), [&](std::size_t position) {
        const std::size_t index = unchecked[position];
        const manifest::FileEntry& entry = m.FileEntries[index];
        auto path = files::JoinInside(folder, entry.Path());
        if (!path) return fail(index, path.error());
        try {
            if (auto st = integrity::CheckFile(*path, entry.Hash(), m.HashAlgorithm, entry.Size);
                !st) {
                return fail(index, core::errorf("{} {} does not match the signed manifest: {}",
                                                what, entry.Path(), st.error()));
            }
        } catch (const std::exception& err) {
            return fail(index, core::errorf("checking {} {}: {}", what, entry.Path(), err.what()));
        }
        return true;
    });
    if (failure) return std::unexpected(std::move(failure->second));
    return {};
}

// A downloaded file is written without an execute bit. Where programs need one to run, an
// installer gets it when its signed manifest entry carries the x flag; only checked files are
// passed here.
core::Status grantExecute(const manifest::Manifest& m, const fs::path& folder,
                          const PathPrefixes& prefixes) {
#ifdef _WIN32
    (void)m;
    (void)folder;
    (void)prefixes;
#else
    for (const manifest::FileEntry& entry : m.FileEntries) {
        if (entry.IsDir() || !entry.hasFlag(manifest::FileFlag::EXECUTE)) continue;
        if (!matchesPrefix(entry.Path(), prefixes)) continue;
        TRY_ASSIGN(auto path, files::JoinInside(folder, entry.Path()));
        TRY_ASSIGN(auto info, files::Lstat(path));
        if (!info.isRegular()) continue;
        const auto mode = static_cast<unsigned>(info.mode) | 0100u;
        TRY(files::Chmod(path, mode));
    }
#endif
    return {};
}

// Passes file records on unchanged and turns every newly completed file into a stage record.
// A file is counted once, even when a progress tick already showed it complete before its final
// record arrived, so that the done count never exceeds the number of files.
class StageForwarder {
public:
    StageForwarder(const progress::FileQueue& local, const progress::FileQueue& out,
                   const progress::StageQueue& stages, int stageId, int total,
                   std::int64_t byteTotal)
        : thread_([=, this] { run(local, out, stages, stageId, total, byteTotal); }) {}

    // Waits for the task; it ends once the local queue is closed and drained.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    ~StageForwarder() { join(); }

private:
    void run(const progress::FileQueue& local, const progress::FileQueue& out,
             const progress::StageQueue& stages, int stageId, int total, std::int64_t byteTotal) {
        std::set<std::string> counted;
        std::int64_t processed = 0;
        while (auto record = local->receive()) {
            if (out) out->send(*record);
            if (record->Completed != record->Size || record->Size == 0 || byteTotal == 0) continue;
            if (!counted.insert(record->Filename).second) continue;
            processed += record->Size;
            if (stages) {
                stages->send(
                    progress::StageProgress{.StageId = stageId,
                                            .OperationsTotal = total,
                                            .OperationsInProgress = 1,
                                            .OperationsDone = static_cast<int>(counted.size()),
                                            .AmountOfBytes = byteTotal,
                                            .AmountOfBytesProcessed = processed});
            }
        }
    }

    std::thread thread_;
};

}  // namespace

// The download behind DownloadFolder, DownloadPatch and DownloadDependencies; gives back the
// verified manifest so that the callers can check the files against it.
static core::Result<manifest::Manifest> downloadFolder(RepositoryConnector& connector,
                                                       std::string_view urlPath,
                                                       const Selection& selection, int stageId,
                                                       const progress::RunContext& run) {
    TRY_ASSIGN(auto root, connector.GetAbsolutePath({""}));
    auto m = connector.fetchManifest(urlPath, run.Stages);
    if (!m) return m;
    // Every path asked for by name must be one the signed manifest lists.
    if (selection.exact != nullptr) {
        for (const std::string& wanted : *selection.exact) {
            if (!m->FindFileEntryByPath(wanted)) {
                return core::fail("{} is not listed in the signed manifest of {}", wanted, urlPath);
            }
        }
    }

    // Every path is placed and checked before anything is written, so that one entry that would
    // land outside the application folder stops the download with nothing created.
    std::int64_t byteTotal = 0;
    std::vector<fs::path> folders;
    std::vector<std::string> downloads;
    for (const manifest::FileEntry& entry : m->FileEntries) {
        byteTotal += entry.Size;
        if (!selection.keeps(entry.Path())) continue;
        std::string relative = fmt::format("{}/{}", urlPath, entry.Path());
        TRY_ASSIGN(auto local, files::JoinInside(root, relative));
        if (entry.IsDir()) {
            folders.push_back(local);
        } else {
            // A file may be exactly as large as the signed manifest says, and no larger; with
            // its hash known, a cut-off transfer of it is resumed.
            if (SizeCaps* caps = connector.DownloadCaps()) {
                caps->expect(relative, {entry.Size, std::string(entry.Hash()), m->HashAlgorithm});
            }
            downloads.push_back(std::move(relative));
        }
    }
    for (const fs::path& folder : folders) {
        if (auto st = files::MkdirOwn(root, folder, 0777); !st) return std::unexpected(st.error());
    }

    const int total = static_cast<int>(m->FileEntries.size());
    if (run.Stages) {
        run.Stages->send(progress::StageProgress{
            .StageId = stageId, .OperationsTotal = total, .AmountOfBytes = byteTotal});
    }

    auto local = progress::makeQueue<progress::FileProgress>();
    StageForwarder forwarder(local, run.Files, run.Stages, stageId, total, byteTotal);
    {
        // The forwarding task ends once its queue is closed and drained, on every way out.
        const core::ScopeExit endForwarding([&] {
            local->close();
            forwarder.join();
        });
        if (auto st = connector.Fetcher()->FetchFiles(std::string(urlPath), downloads, root,
                                                      {.Files = local, .Cancel = run.Cancel});
            !st) {
            return std::unexpected(st.error());
        }
    }
    return m;
}

core::Status RepositoryConnector::DownloadFolder(std::string_view urlPath,
                                                 const PathPrefixes& pathPrefixes, int stageId,
                                                 const progress::RunContext& run) {
    if (!fetcher_) return core::fail("this connector has no fetcher_ and cannot download");
    TRY(downloadFolder(*this, urlPath, Selection::byPrefix(pathPrefixes), stageId, run));
    return {};
}

// The engine that applies a patch trusts the files it is given, so every downloaded patch file
// is compared with the size and hash of the signed manifest before the download counts as done:
// the whole patch folder of the pair, or the entries of it that a repair selects.
static core::Status downloadPatchEntries(RepositoryConnector& connector,
                                         std::string_view sourceVersion,
                                         std::string_view targetVersion, const Selection& selection,
                                         const progress::RunContext& run) {
    if (!connector.Fetcher())
        return core::fail("this connector has no fetcher and cannot download");
    const std::string urlPath = repository::GetPatchURLPath(sourceVersion, targetVersion);
    TRY_ASSIGN(auto m,
               downloadFolder(connector, urlPath, selection, progress::STAGE_DOWNLOAD_PATCH, run));
    return checkDownloaded(connector, m, urlPath, selection, "patch file");
}

core::Status RepositoryConnector::DownloadPatch(std::string_view sourceVersion,
                                                std::string_view targetVersion,
                                                const progress::RunContext& run) {
    return downloadPatchEntries(*this, sourceVersion, targetVersion, Selection(), run);
}

core::Status RepositoryConnector::DownloadPatchFiles(std::string_view sourceVersion,
                                                     std::string_view targetVersion,
                                                     const std::vector<std::string>& paths,
                                                     const progress::RunContext& run) {
    return downloadPatchEntries(*this, sourceVersion, targetVersion, Selection::of(paths), run);
}

// No installer that differs from the signed manifest is ever handed to the dependency
// installation.
core::Status RepositoryConnector::DownloadDependencies(
    std::string_view version, const std::vector<std::string>& dependencyPaths,
    const progress::RunContext& run) {
    if (!fetcher_) return core::fail("this connector has no fetcher_ and cannot download");
    const std::string urlPath = repository::GetDependencyURLPath(version);
    const PathPrefixes prefixes = dependencyPaths;
    TRY_ASSIGN(auto m, downloadFolder(*this, urlPath, Selection::byPrefix(prefixes),
                                      progress::STAGE_DOWNLOAD_DEPENDENCIES, run));
    if (auto st =
            checkDownloaded(*this, m, urlPath, Selection::byPrefix(prefixes), "dependency file");
        !st) {
        return st;
    }
    TRY_ASSIGN(auto root, GetAbsolutePath({""}));
    TRY_ASSIGN(auto folder, files::JoinInside(root, urlPath));
    return grantExecute(m, folder, prefixes);
}

namespace {

// The manifest that a folder download stored beside its files, if its signature still checks
// with `verifier`.
core::Result<manifest::Manifest> storedFolderManifest(integrity::PGPVerifier& verifier,
                                                      const fs::path& folder) {
    TRY_ASSIGN(auto text, files::ReadFile(folder / "manifest", MAX_MANIFEST_BYTES));
    TRY_ASSIGN(auto signature,
               files::ReadFile(folder / repository::ManifestSignaturePath(), MAX_MANIFEST_BYTES));
    TRY(verifier.Verify(integrity::readerOf(text), integrity::readerOf(signature)));
    std::istringstream input(std::move(text));
    return manifest::Parse(&input);
}

// Puts every finished file of `m` below `folder` that matches its entry back under its partial
// name; returns how many.
int keepFinishedFiles(const manifest::Manifest& m, const fs::path& folder) {
    int kept = 0;
    for (const manifest::FileEntry& entry : m.FileEntries) {
        if (entry.IsDir()) continue;
        auto path = files::JoinInside(folder, entry.Path());
        if (!path) continue;
        auto info = files::Lstat(*path);
        if (!info || !info->isRegular() || static_cast<std::int64_t>(info->size) != entry.Size) {
            continue;
        }
        if (!integrity::CheckFile(*path, entry.Hash(), m.HashAlgorithm, entry.Size)) continue;
        const ExpectedContent content{entry.Size, std::string(entry.Hash()), m.HashAlgorithm};
        const std::string partial = partialPathFor(path->string(), content);
        if (partial.empty() || !files::Rename(*path, partial)) continue;
        ++kept;
    }
    return kept;
}

}  // namespace

core::Result<bool> KeepOnlyPartialFiles(const fs::path& folder) {
    auto entries = files::ReadDir(folder);
    if (!entries) {
        if (files::isNotExist(entries.error())) return true;
        return std::unexpected(entries.error());
    }
    bool empty = true;
    for (const files::DirEntry& entry : *entries) {
        const fs::path path = folder / entry.name;
        if (entry.type == fs::file_type::directory) {
            TRY_ASSIGN(const bool emptied, KeepOnlyPartialFiles(path));
            if (emptied) {
                TRY(files::RemoveAll(path));
            } else {
                empty = false;
            }
        } else if (IsPartialFileName(entry.name)) {
            empty = false;
        } else {
            TRY(files::RemoveAll(path));
        }
    }
    return empty;
}

core::Status RepositoryConnector::KeepDownloadsForNextRun(std::string_view urlPath) const {
    TRY_ASSIGN(auto root, GetAbsolutePath({""}));
    TRY_ASSIGN(auto folder, files::JoinInside(root, urlPath));
    if (verifier_) {
        if (auto m = storedFolderManifest(*verifier_, folder)) {
            if (const int kept = keepFinishedFiles(*m, folder); kept > 0) {
                log().info(
                    "Kept {} downloaded files of {} that match its signed manifest for the "
                    "next run",
                    kept, urlPath);
            }
        } else if (!files::isNotExist(m.error())) {
            log().debug("Not keeping the finished files of {}: {}", urlPath, m.error());
        }
    }
    TRY_ASSIGN(const bool empty, KeepOnlyPartialFiles(folder));
    if (empty) return files::RemoveAll(folder);
    return {};
}

}  // namespace zarn_repository
