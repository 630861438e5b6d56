#include "zarn/commands/disk_room.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/files/files.hpp"
#include "common/files/volume_room.hpp"
#include "common/progress/progress.hpp"
#include "common/repository/paths.hpp"
#include "common/xdelta/xdelta.hpp"
#include "orvane-log/log.hpp"
#include "zarn/commands/patch_dependencies.hpp"
#include "zarn/repository/file_fetcher.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// The files (not folders, not links) of a manifest by path.
std::unordered_map<std::string_view, const manifest::FileEntry*> filesOf(
    const manifest::Manifest& m) {
    std::unordered_map<std::string_view, const manifest::FileEntry*> files;
    files.reserve(m.FileEntries.size());
    for (const manifest::FileEntry& e : m.FileEntries) {
        if (!e.IsDir() && !e.IsSymlink()) files[e.Path()] = &e;
    }
    return files;
}

// What the target version's files add, file by file, against the files standing there now.
struct TargetFiles {
    std::int64_t fresh = 0;             // files the target does not hold yet, in blocks
    std::int64_t freshRaw = 0;          // the same in bytes
    std::int64_t growth = 0;            // what changed files take beyond their old copies
    std::int64_t unchanged = 0;         // files copied from a separate source (no hard links)
    std::int64_t folders = 0;           // new folders, a block each
    std::vector<std::int64_t> decoded;  // what each changed file's decode takes while it runs
};

// No file is counted larger than this, so that sums over the sizes a repository's manifests give
// cannot overflow; a file this large does not fit on any disk the check is asked about anyway.
constexpr std::int64_t LARGEST_FILE = std::int64_t{1} << 40;

// What `n` bytes take in blocks of `bs` (an empty file takes none).
std::int64_t wholeBlocks(std::int64_t n, std::int64_t bs) {
    n = std::min(n, LARGEST_FILE);
    return n <= 0 ? 0 : (n + bs - 1) / bs * bs;
}

// What the download writes, and what a zip archive holds.
struct Download {
    std::int64_t written = 0;  // the patch folder's files, in blocks, with its manifest
    bool folderArchive = false;
    std::int64_t zipContent = 0;
};

Download downloadOf(const RoomPlan& plan, const std::function<std::int64_t(std::int64_t)>& blocks) {
    Download d;
    if (plan.patch == nullptr) return d;
    const std::string inside = plan.archiveName + "/";
    for (const manifest::FileEntry& e : plan.patch->FileEntries) {
        if (e.Path().starts_with(inside)) d.folderArchive = true;
        if (e.IsDir()) continue;
        d.written += blocks(e.Size);
        if (e.Path() == plan.archiveName) {
            // An archive the manifest does not describe as compressed is taken at the larger of
            // its size and the content size the metadata gives.
            d.zipContent = e.hasFlag(manifest::FileFlag::COMPRESSED)
                               ? e.UncompressedSize
                               : std::max(e.Size, plan.unpacked);
        }
    }
    d.written += 2 * blocks(1);  // the folder's manifest and its signature
    return d;
}

}  // namespace

std::int64_t RoomNeeded(const RoomPlan& plan) {
    const auto bs = static_cast<std::int64_t>(std::max<std::uint64_t>(plan.blockSize, 1));
    const auto blocks = [bs](std::int64_t n) { return wholeBlocks(n, bs); };
    const Download download = downloadOf(plan, blocks);
    const bool folderArchive = download.folderArchive;

    const manifest::Manifest none;
    const manifest::Manifest& target = plan.target != nullptr ? *plan.target : none;
    const auto installed =
        plan.installed != nullptr ? filesOf(*plan.installed) : decltype(filesOf(none)){};
    std::unordered_set<std::string_view> installedFolders;
    if (plan.installed != nullptr) {
        for (const auto& e : plan.installed->FileEntries)
            if (e.IsDir()) installedFolders.insert(e.Path());
    }

    TargetFiles adds;
    std::unordered_set<std::string_view> kept;
    for (const manifest::FileEntry& e : target.FileEntries) {
        if (e.IsDir()) {
            if (!installedFolders.contains(e.Path())) adds.folders += bs;
            continue;
        }
        if (e.IsSymlink()) continue;
        auto old = installed.find(e.Path());
        if (old == installed.end()) {
            adds.fresh += blocks(e.Size);
            adds.freshRaw += std::clamp<std::int64_t>(e.Size, 0, LARGEST_FILE);
            continue;
        }
        kept.insert(e.Path());
        const manifest::FileEntry& previous = *old->second;
        if (previous.Size == e.Size && previous.Hash() == e.Hash()) {
            if (!plan.inPlace && files::DisableHardLink()) adds.unchanged += blocks(e.Size);
            continue;
        }
        // In place the decoded file replaces its old copy, which stands beside it until then: a
        // decode takes its size beyond the growth it leaves, that is the smaller of old and new.
        // A separate target gets the decoded file as its new one.
        adds.decoded.push_back(plan.inPlace ? std::min(blocks(e.Size), blocks(previous.Size)) : 0);
        adds.growth += plan.inPlace
                           ? std::max<std::int64_t>(0, blocks(e.Size) - blocks(previous.Size))
                           : blocks(e.Size);
    }
    // Deletions come first in the operations, so what they free is free before anything grows.
    std::int64_t deleted = 0;
    if (plan.inPlace) {
        for (const auto& [path, entry] : installed)
            if (!kept.contains(path)) deleted += blocks(entry->Size);
    }

    const auto changed = static_cast<std::int64_t>(adds.decoded.size());
    // A zip archive holds the new files and one delta per changed file.
    const std::int64_t deltas = std::max<std::int64_t>(0, download.zipContent - adds.freshRaw);

    // Decodes at once, the largest ones; a zip archive's deltas are taken out of it first (at
    // most one more than the decoders).
    std::sort(adds.decoded.begin(), adds.decoded.end(), std::greater<>());
    const auto running = std::min<std::int64_t>(changed, std::max(plan.decoders, 1));
    std::int64_t inFlight = 0;
    for (std::int64_t i = 0; i < running; ++i)
        inFlight += adds.decoded[static_cast<std::size_t>(i)];
    if (!folderArchive) inFlight += deltas + std::min<std::int64_t>(changed, running + 1) * bs;

    // A zip archive's new files are written out of it; a folder archive's are renamed.
    const std::int64_t written =
        (folderArchive ? 0 : adds.fresh) + adds.growth + adds.unchanged + adds.folders + inFlight;
    // The stored complete manifest (a row is its path, hash, size and flags), its signature, the
    // version file and the run's records.
    std::int64_t manifestText = 0;
    for (const manifest::FileEntry& e : target.FileEntries)
        manifestText += static_cast<std::int64_t>(e.Path().size() + e.Hash().size()) + 32;
    const std::int64_t metadata = target.FileEntries.empty() ? 0 : blocks(manifestText) + 4 * bs;
    std::int64_t freed = 0;
    if (plan.removedFirst != nullptr) {
        for (const auto& [path, entry] : filesOf(*plan.removedFirst)) freed += blocks(entry->Size);
    }
    const std::int64_t files = std::max<std::int64_t>(
        0, download.written + std::max<std::int64_t>(0, written - deleted) + metadata - freed);
    std::int64_t total = 0;
    if (__builtin_add_overflow(plan.dependencies,
                               static_cast<std::int64_t>(static_cast<double>(files) * ROOM_MARGIN),
                               &total)) {
        return INT64_MAX;
    }
    return total;
}

namespace {

// The manifest of a repository folder ("<version>/complete", "<version>/<from>_to_<to>"),
// fetched into the application folder and removed again where it was not stored there before:
// counting leaves nothing behind, and the run fetches the manifests again where it needs them.
core::Result<manifest::Manifest> fetchManifest(zarn_repository::RepositoryConnector& repo,
                                               const std::string& folderPath) {
    auto root = repo.GetAbsolutePath({""});
    if (!root) return std::unexpected(root.error());
    auto folder = files::JoinInside(files::FromUtf8(*root), folderPath);
    if (!folder) return std::unexpected(folder.error());
    const fs::path versionFolder = folder->parent_path();
    std::vector<fs::path> made;
    for (const fs::path& p : {versionFolder, *folder, *folder / "manifest",
                              *folder / repository::ManifestSignaturePath()}) {
        auto standing = files::Lstat(p);
        if (!standing && files::isNotExist(standing.error())) made.push_back(p);
    }
    auto fetched = repo.fetchManifest(folderPath, nullptr);
    // Files before their folders; a folder that holds anything else stays. Nothing is removed
    // through a link someone planted on the way (the fetch refuses to write through one).
    const auto isLink = [](const fs::path& p) {
        auto info = files::Lstat(p);
        return info && info->isSymlink();
    };
    if (!isLink(versionFolder) && !isLink(*folder)) {
        for (auto p = made.rbegin(); p != made.rend(); ++p) (void)files::Remove(*p);
    }
    return fetched;
}

core::Result<std::int64_t> dependenciesSize(const RoomQuestion& q) {
    static const std::vector<repository::Dependency> none;
    auto fresh = determineNewDependencies(q.sourceDependencies ? *q.sourceDependencies : none,
                                          q.targetDependencies ? *q.targetDependencies : none);
    if (!fresh) return std::unexpected(fresh.error());
    std::int64_t sum = 0;
    for (const repository::DependencyExeInfo& dependency : *fresh) {
        if (auto size = repository::TrySizeFromText(dependency.DependencySize)) {
            if (__builtin_add_overflow(sum, *size, &sum))
                return core::fail("patch size: the sizes in the repository metadata are too large");
        }
    }
    log().debug("Size of new dependencies: {}", sum);
    return sum;
}

// The installed version's stored manifest, or none where it cannot be read: every file then
// counts as new, which overstates the room and never understates it.
std::optional<manifest::Manifest> storedManifest(zarn_repository::RepositoryConnector& repo,
                                                 const std::string& version) {
    if (version == repository::NO_VERSION) return std::nullopt;
    auto stored = repo.GetStoredManifest(version);
    if (!stored) {
        log().debug("Counting room without the installed manifest: {}", stored.error());
        return std::nullopt;
    }
    return std::move(*stored);
}

}  // namespace

core::Result<std::int64_t> PatchRoomNeeded(zarn_repository::RepositoryConnector& repo,
                                           const RoomQuestion& q,
                                           const std::string& targetDirectory) {
    auto dependencies = dependenciesSize(q);
    if (!dependencies) return std::unexpected(dependencies.error());
    auto room = files::RoomOn(files::FromUtf8(targetDirectory));
    if (!room) return std::unexpected(room.error());
    auto complete = fetchManifest(repo, repository::GetCompleteURLPath(q.targetVersion));
    if (!complete)
        return core::wrapped(core::Failure::DownloadingFilePermissions,
                             "could not download file permission data: {}", complete.error());

    const bool direct = q.sourceVersion != repository::NO_VERSION;
    // A separate target starts empty; its source's files are linked, not counted here.
    std::optional<manifest::Manifest> installed;
    if (q.inPlace && (direct || q.removesInstalled))
        installed = storedManifest(repo, q.installedVersion);
    auto patch = fetchManifest(repo, repository::GetPatchURLPath(q.sourceVersion, q.targetVersion));
    if (!patch)
        return core::wrapped(core::Failure::DownloadingPatch, "downloading patch: {}",
                             patch.error());
    const RoomPlan plan{
        .patch = &*patch,
        .archiveName = repository::GetArchiveName(q.sourceVersion, q.targetVersion),
        .unpacked = repo.GetPatchSize(q.sourceVersion, q.targetVersion).second,
        .installed = direct && installed ? &*installed : nullptr,
        .target = &*complete,
        .removedFirst = !direct && q.removesInstalled && installed ? &*installed : nullptr,
        .inPlace = q.inPlace,
        .dependencies = *dependencies,
        .blockSize = room->blockSize,
        .decoders = xdelta::XDELTA_MAX_THREADS_PER_CPU *
                        static_cast<int>(std::max(1U, std::thread::hardware_concurrency())) +
                    1};
    return RoomNeeded(plan);
}

std::int64_t RepairRoomNeeded(const RepairRoomPlan& plan) {
    const auto bs = static_cast<std::int64_t>(std::max<std::uint64_t>(plan.blockSize, 1));
    const auto blocks = [bs](std::int64_t n) { return wholeBlocks(n, bs); };
    std::int64_t written = 0;
    for (const manifest::FileEntry* e : plan.repaired) written += blocks(e->Size);
    std::int64_t download = 4 * bs;  // the folder's manifest and signature, the operations file
    const manifest::FileEntry* zip =
        plan.patch != nullptr ? plan.patch->FindLastEntry(plan.archiveName) : nullptr;
    if (zip != nullptr && !zip->IsDir()) {
        // Read by ranges, the zip's file holds only the entries fetched (and its directory).
        download += plan.wholeZip ? blocks(zip->Size) : written + blocks(1);
    } else if (plan.patch != nullptr) {
        for (const manifest::FileEntry* e : plan.repaired) {
            const auto* payload =
                plan.patch->FindLastEntry(plan.archiveName + "/" + std::string(e->Path()));
            if (payload != nullptr) download += blocks(payload->Size);
        }
    }
    return static_cast<std::int64_t>(static_cast<double>(download + written) * ROOM_MARGIN);
}

core::Status CheckRoomForRepair(zarn_repository::RepositoryConnector& repo,
                                const std::string& version,
                                const std::vector<const manifest::FileEntry*>& repaired,
                                bool byRanges) {
    if (repaired.empty()) return {};
    const std::string target = repo.TargetPath().empty() ? "." : repo.TargetPath();
    auto room = files::RoomOn(files::FromUtf8(target));
    if (!room) return std::unexpected(room.error());
    auto patch = fetchManifest(repo, repository::GetPatchURLPath(repository::NO_VERSION, version));
    if (!patch) return std::unexpected(patch.error());
    // A local repository's zip is copied whole; over HTTP only the needed entries are fetched,
    // where the repair may read by ranges.
    const bool local = dynamic_cast<const zarn_repository::FileFetcher*>(repo.Fetcher()) != nullptr;
    const bool whole = local || !byRanges;
    const std::int64_t needed = RepairRoomNeeded(
        {.patch = &*patch,
         .archiveName = repository::GetArchiveName(repository::NO_VERSION, version),
         .wholeZip = whole,
         .repaired = repaired,
         .blockSize = room->blockSize});
    log().info("The repair needs {} bytes, {} free on {}", needed, room->free, target);
    if (static_cast<std::uint64_t>(needed) > room->free) {
        return std::unexpected(NoRoomError(needed, room->free, target));
    }
    return {};
}

core::Error NoRoomError(std::int64_t needed, std::uint64_t free, const std::string& path) {
    const auto shown = [](std::int64_t bytes) {
        return fmt::format("{} bytes ({})", bytes, progress::FormatBytes(bytes));
    };
    return core::Error(core::Failure::NoRoom,
                       fmt::format("not enough space: needs {}, {} free on {}", shown(needed),
                                   shown(static_cast<std::int64_t>(free)), path));
}

core::Status CheckRoomFor(zarn_repository::RepositoryConnector& repo, const RoomQuestion& q,
                          const std::string& targetDirectory) {
    auto needed = PatchRoomNeeded(repo, q, targetDirectory);
    if (!needed) return std::unexpected(needed.error());
    auto room = files::RoomOn(files::FromUtf8(targetDirectory));
    if (!room) return std::unexpected(room.error());
    log().info("The update needs {} bytes, {} free on {}", *needed, room->free, targetDirectory);
    if (*needed > 0 && static_cast<std::uint64_t>(*needed) > room->free) {
        return std::unexpected(NoRoomError(*needed, room->free, targetDirectory));
    }
    return {};
}

}  // namespace commands
