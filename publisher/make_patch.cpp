/*
 * MakePatch reads both versions, makes deltas for changed files, keeps those worth sending, and
 * turns the result into a planned, archived and signed patch folder. Everything is built in a
 * scratch folder and moved out only at the end, so a failure on the way leaves the published patch
 * untouched. For a version that is already published, the folder is queued in the store and takes
 * its place when the caller saves, together with the new record. ReadVersion supplies the trees
 * and manifests that all later steps share, and the encoding watch only reports progress.
 */
#include "publisher/make_patch.hpp"

#include <atomic>
#include <chrono>

#include "common/core/parallel.hpp"
#include "common/files/files.hpp"
#include "common/files/scratch_folder.hpp"
#include "common/progress/progress.hpp"
#include "common/repository/paths.hpp"
#include "publisher/deltas.hpp"
#include "publisher/describe.hpp"
#include "publisher/encoding_watch.hpp"
#include "publisher/journal.hpp"
#include "publisher/plan.hpp"
#include "publisher/published_patch.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

// Reads a version folder and checks it against the version's published complete manifest.
core::Result<DescribedVersion> loadVersion(const Store& store, const std::string& version,
                                           const fs::path& folder, bool followOutsideLinks,
                                           unsigned workers, const Progress& progress) {
    auto described = ReadVersion(store, folder, followOutsideLinks, workers, progress);
    if (!described) return std::unexpected(described.error());
    auto published = ReadPublishedManifest(store.root(), repository::GetCompleteURLPath(version));
    if (!published) return std::unexpected(published.error());
    // The text names the first mismatch and is empty when the manifests agree. A patch made from a
    // folder that has drifted from its published state would not fit what users have installed.
    if (auto diff = firstDifference(*published, described->manifest); !diff.empty()) {
        return core::fail("{} does not hold version {} as it was published: {}", folder.string(),
                          version, diff);
    }
    return described;
}

}  // namespace

core::Result<DescribedVersion> ReadVersion(const Store& store, const fs::path& folder,
                                           bool followOutsideLinks, unsigned workers,
                                           const Progress& progress) {
    auto tree =
        ScanTree(folder, {.followOutsideLinks = followOutsideLinks, .suggestFollowing = true});
    if (!tree) return core::wrapped("reading {}: {}", folder.string(), tree.error());
    std::shared_ptr<files::ScratchFolder> stage;
    // Without links to follow, no copy is made, the stage stays null and the tree keeps pointing
    // at the caller's folder.
    if (FollowsLinks(*tree)) {
        if (auto made = files::MkdirAll(store.root(), 0755); !made)
            return std::unexpected(made.error());
        auto made = files::ScratchFolder::Create(store.root(), ".stage-");
        if (!made) return std::unexpected(made.error());
        stage = std::make_shared<files::ScratchFolder>(std::move(*made));
        progress(fmt::format("copying in what the links out of {} point to", folder.string()));
        const fs::path copy = stage->path() / "version";
        if (auto staged = StageFollowedLinks(*tree, copy); !staged) {
            return core::wrapped("reading {}: {}", folder.string(), staged.error());
        }
        // The copy is scanned in place of the original, so hashing, delta making and archiving all
        // read the files that the links pointed to.
        tree = ScanTree(copy);
        if (!tree) {
            return core::wrapped("reading {} with its links followed: {}", folder.string(),
                                 tree.error());
        }
    }
    progress(fmt::format("hashing the {} entries of {}", tree->nodes.size(), folder.string()));
    auto described = DescribeTree(*tree, store.name(), workers, &progress);
    if (!described) {
        return core::wrapped("reading {}: {}", folder.string(), described.error());
    }
    // The stage travels with the tree because the tree's root lies inside the copy. Dropping the
    // stage earlier would take away the files that later steps open through that root.
    return DescribedVersion{std::move(*tree), std::move(*described), std::move(stage)};
}

core::Result<manifest::Manifest> ReadPublishedManifest(const fs::path& root,
                                                       const std::string& folder) {
    const fs::path path = root / folder / "manifest";
    auto text = files::ReadFile(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = manifest::ParseText(*text);
    if (!parsed) return core::wrapped("{}: {}", path.string(), parsed.error());
    return parsed;
}

namespace {

// How often the encoders' reading is looked at, and how often a plain progress line says how far
// a long delta is (when no status line shows it).
constexpr std::chrono::milliseconds WATCH_EVERY{250};
constexpr std::chrono::seconds LINE_EVERY{15};

// The files being encoded, for the status line or (every LINE_EVERY) a progress line.
std::string encodingText(const std::vector<FileBeingRead>& reading, const fs::path& root) {
    // An empty text means that nothing is being read; the plain-line branch of the watch then
    // prints nothing.
    if (reading.empty()) return {};
    const FileBeingRead& first = reading.front();
    std::string text = fmt::format("encoding {} {} / {}",
                                   files::ToUtf8(fs::path(first.path).lexically_relative(root)),
                                   progress::FormatBytes(static_cast<std::int64_t>(first.position)),
                                   progress::FormatBytes(static_cast<std::int64_t>(first.size)));
    // The first file is shown in full and the others only counted: with three files being read,
    // the text ends in " and 2 more".
    if (reading.size() > 1) text += fmt::format(" and {} more", reading.size() - 1);
    return text;
}

// Watches the encoders read the new files of the jobs, so that a long delta shows its progress.
std::unique_ptr<EncodingWatch> watchEncoding(const std::vector<DeltaJob>& jobs,
                                             const fs::path& versionRoot,
                                             std::optional<Meter>& meter,
                                             const std::atomic<std::size_t>& made,
                                             const Progress& progress) {
    // Root and targets are resolved the same way, so that encodingText can shorten a watched path
    // to one relative to the root even when a link leads to the version folder.
    std::error_code ec;
    fs::path root = fs::weakly_canonical(versionRoot, ec);
    if (ec) root = versionRoot;
    std::map<std::string, std::uint64_t> watched;
    for (const auto& job : jobs) {
        std::error_code error;
        const fs::path target = fs::weakly_canonical(job.target, error);
        // A target that cannot be resolved is merely not watched; its delta is still made.
        if (error) continue;
        watched[target.string()] = static_cast<std::uint64_t>(job.targetSize);
    }
    auto lineDue = std::chrono::steady_clock::now() + LINE_EVERY;
    // The callback refers to the caller's meter, counter and progress, so the watch must be
    // destroyed before any of them. It owns its copies of the root and of the due time, which it
    // moves forward itself.
    return std::make_unique<EncodingWatch>(
        std::move(watched), WATCH_EVERY,
        [&meter, &made, &progress, root, total = jobs.size(),
         lineDue](const std::vector<FileBeingRead>& reading) mutable {
            const std::string text = encodingText(reading, root);
            if (meter) {
                meter->detail(text);
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            // Readings come every 250 ms, but a plain line appears 15 seconds after the start at
            // the earliest and then at least 15 seconds after the previous one.
            if (text.empty() || now < lineDue) return;
            lineDue = now + LINE_EVERY;
            progress(fmt::format("making deltas: {} of {} made, {}", made.load(), total, text));
        });
}

// Whether the published archive of a pair has the form asked for (a zip file or a folder).
bool hasForm(const fs::path& archive, PatchForm form) {
    // The entry itself is examined, not what a link points to, so a missing archive or a link in
    // its place matches neither form.
    auto info = files::Lstat(archive);
    if (!info) return false;
    return form == PatchForm::Folder ? info->isDir() : info->isRegular();
}

}  // namespace

core::Result<PatchOutcome> MakePatch(Store& store, const PatchRequest& request,
                                     const Progress& progress) {
    auto& versions = store.metadata().Versions;
    auto target = versions.find(request.to);
    if (target == versions.end()) {
        return core::fail("version {} is not in the repository; add it first", request.to);
    }
    // A full install has no old side: no source folder is needed, the old version is never loaded,
    // and there are no delta candidates.
    const bool full = request.from == repository::NO_VERSION;
    if (!full && !versions.contains(request.from)) {
        return core::fail("version {} is not in the repository", request.from);
    }
    if (request.from == request.to) return core::fail("a patch needs two different versions");
    if (!full && !request.fromFolder)
        return core::fail("the folder of version {} is needed", request.from);
    const unsigned workers = request.workers != 0 ? request.workers : core::workerCount();
    // The encoder is looked up before any hashing, so a missing program is reported at once, even
    // for a patch that would turn out to need no deltas.
    auto found = XdeltaProgram(request.xdelta);
    if (!found) return std::unexpected(found.error());
    const fs::path xdelta = *found;

    std::optional<DescribedVersion> loadedNow;
    // A description handed in by the caller is used as it is, without the comparison with the
    // published manifest that loadVersion makes; the caller answers for the match.
    if (request.described == nullptr) {
        auto loaded = loadVersion(store, request.to, request.toFolder, request.followOutsideLinks,
                                  workers, progress);
        if (!loaded) return std::unexpected(loaded.error());
        loadedNow = std::move(*loaded);
    }
    // Only a pointer is taken, into the caller's description or into loadedNow, so whichever holds
    // the data must stay unchanged until the function returns.
    const DescribedVersion* now = request.described != nullptr ? request.described : &*loadedNow;
    std::optional<DescribedVersion> old;
    if (!full) {
        auto loaded = loadVersion(store, request.from, *request.fromFolder,
                                  request.followOutsideLinks, workers, progress);
        if (!loaded) return std::unexpected(loaded.error());
        old = std::move(*loaded);
    }
    const std::string patchName = repository::GetPatchName(request.from, request.to);
    const std::string published = repository::GetPatchURLPath(request.from, request.to);
    const bool listed = target->second.Patches.contains(request.from);
    // For a pair that is already listed, the form of the archive decides without making the patch
    // again. A version still being added skips this check, as does a request to replace.
    if (listed && !request.replace && !store.isNewVersion(request.to)) {
        if (!hasForm(store.root() / repository::GetArchivePath(request.from, request.to),
                     request.form)) {
            return core::fail(
                "{} is published in the other form; give --replace to publish it again as a {} "
                "(caches in front of the repository then need the paths it prints purged)",
                published, request.form == PatchForm::Zip ? "zip" : "folder");
        }
        progress(fmt::format("{} is published already for these versions", published));
        return PatchOutcome::Unchanged;
    }
    VersionSide nowSide{&now->tree, &now->manifest};
    std::optional<VersionSide> oldSide;
    if (old) oldSide = VersionSide{&old->tree, &old->manifest};

    const fs::path versionFolder = store.versionFolder(request.to);
    // Scratch space lies inside the repository, so the finished folder can be renamed into place
    // instead of copied.
    auto createdScratch = files::ScratchFolder::Create(store.root() / PENDING_FOLDER, "patch-");
    if (!createdScratch) return std::unexpected(createdScratch.error());
    files::ScratchFolder scratch = std::move(*createdScratch);

    // Deltas, in parallel; only those that cost less to send than their file would (and those
    // that are the only way to place a file) are kept.
    auto candidates = DeltaCandidates(oldSide ? &*oldSide : nullptr, nowSide);
    // Jobs, results and whole-file costs all share the index of the candidate list. Skipping or
    // reordering an entry in one of them would pair a delta with the wrong file.
    std::vector<DeltaJob> jobs;
    const fs::path deltaFolder = scratch.path() / "deltas";
    if (auto made = files::MkdirAll(deltaFolder, 0700); !made) return std::unexpected(made.error());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        auto entry = now->manifest.FindFileEntryByPath(c.path);
        if (!entry) return std::unexpected(entry.error());
        // An empty source marks a file that replaces a link to a folder: there is no old file to
        // encode against, so the delta carries the whole content. Candidates with a source exist
        // only when an old version was loaded.
        jobs.push_back({.source = c.withSource ? old->tree.root / c.path : fs::path(),
                        .target = now->tree.root / c.path,
                        .output = deltaFolder / fmt::format("{}.vcdiff", i),
                        .targetHash = std::string(entry->Hash()),
                        .targetSize = entry->Size});
    }
    // Cost depends on the form of the patch, and the same function measures deltas and whole
    // files, which makes the two comparable further down.
    const TravelCost cost = TravelCostIn(request.form);
    if (!jobs.empty())
        progress(fmt::format("making {} deltas on {} threads", jobs.size(), workers));
    std::optional<Meter> meter;
    // The meter exists only when there is a status line; otherwise the watch falls back to plain
    // progress lines.
    if (progress.status() != nullptr && !jobs.empty()) {
        std::int64_t bytes = 0;
        for (const auto& c : candidates) {
            if (const Node* node = now->tree.find(c.path)) bytes += node->size;
        }
        meter.emplace(progress, "making deltas", jobs.size(), bytes);
    }
    // Atomic because the encoders finish in parallel, while the watch reads the count for its
    // progress line.
    std::atomic<std::size_t> deltasMade = 0;
    std::unique_ptr<EncodingWatch> watch;
    if (!jobs.empty()) watch = watchEncoding(jobs, now->tree.root, meter, deltasMade, progress);
    auto made = MakeDeltas(jobs, {.xdelta = xdelta,
                                  .workers = workers,
                                  .memoryCap = request.deltaMemory,
                                  .cost = cost,
                                  .made = [&meter, &deltasMade](std::uint64_t bytes) {
                                      ++deltasMade;
                                      if (meter) meter->done(static_cast<std::int64_t>(bytes));
                                  }});
    // The watch goes first because its callback writes to the meter. Both end before the result is
    // checked, so a failure also leaves no status behind.
    watch.reset();
    meter.reset();
    if (!made) return std::unexpected(made.error());
    // Sized in advance so that each worker writes only its own slot and no lock is needed.
    std::vector<std::uint64_t> wholeCost(candidates.size());
    auto measured =
        core::ParallelForEach(candidates.size(), workers, [&](std::size_t i) -> core::Status {
            auto whole = cost(jobs[i].target);
            if (!whole) return std::unexpected(whole.error());
            wholeCost[i] = *whole;
            return {};
        });
    if (!measured) return std::unexpected(measured.error());
    std::map<std::string, std::string> deltas;
    std::uint64_t deltaBytes = 0;
    std::uint64_t replacedBytes = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // With a source, a delta must decode and cost strictly less than the whole file: 899
        // against 900 is kept, 900 against 900 is dropped. Without a source it stays whatever it
        // costs, since PlanPatch fails when such a file has no delta.
        if (candidates[i].withSource && (!(*made)[i].decodes || (*made)[i].cost >= wholeCost[i])) {
            continue;
        }
        deltas.emplace(candidates[i].path, jobs[i].output.string());
        deltaBytes += (*made)[i].cost;
        replacedBytes += wholeCost[i];
    }
    if (!jobs.empty()) {
        progress(fmt::format("kept {} of {} deltas: {} bytes instead of {} for the whole files",
                             deltas.size(), jobs.size(), deltaBytes, replacedBytes));
    }

    // A changed file whose delta was dropped is missing from the map, and the plan then deletes
    // the old file and sends the new one whole.
    auto plan = PlanPatch(oldSide ? &*oldSide : nullptr, nowSide, deltas);
    if (!plan) return std::unexpected(plan.error());

    const fs::path staged = scratch.path() / patchName;
    const fs::path archivePath = staged / repository::GetArchiveName(request.from, request.to);
    if (auto made = files::MkdirAll(staged, 0755); !made) return std::unexpected(made.error());
    progress(fmt::format("writing {} ({} operations)", patchName, plan->operations.size()));
    if (auto written = WriteArchive(*plan, now->tree.root, request.form, archivePath, workers);
        !written) {
        return std::unexpected(written.error());
    }

    // The folder is scanned before its manifest is written, so the manifest describes the archive
    // and not itself.
    auto patchTree = ScanTree(staged);
    if (!patchTree) return std::unexpected(patchTree.error());
    auto patchManifest = DescribeTree(*patchTree, store.name(), workers);
    if (!patchManifest) return std::unexpected(patchManifest.error());
    if (auto written = store.writeManifest(staged, request.to, *patchManifest); !written)
        return std::unexpected(written.error());

    const fs::path finalPath = versionFolder / patchName;
    if (store.isNewVersion(request.to)) {
        // The new version's folder goes in place whole with the document.
        if (auto moved = files::Rename(staged, finalPath); !moved)
            return std::unexpected(moved.error());
    } else if (auto before = files::ReadFile(finalPath / "manifest");
               before && *before == Store::manifestText(request.to, *patchManifest)) {
        // The same bytes are in place already (a rerun, or a patch left out of the document).
        progress(fmt::format("{} holds this patch already", published));
        // A listed pair gets here only when replacing was asked for, and identical bytes need no
        // new record. An unlisted one goes on, so that the document gains the record while the
        // folder stays as it is.
        if (listed) return PatchOutcome::Unchanged;
    } else {
        // A folder that the document does not list is protected as well: different bytes under a
        // published path are replaced only on request.
        if (auto exists = files::Lstat(finalPath); exists && !request.replace) {
            return core::fail(
                "{} already holds a patch with other bytes; give --replace to publish this one "
                "in its place (caches in front of the repository then need the paths it prints "
                "purged)",
                finalPath.string());
        }
        auto kept = store.pendingPath(patchName);
        if (!kept) return std::unexpected(kept.error());
        // The result leaves the scratch folder now, because that folder goes when this function
        // returns, whereas the store needs the files until the save.
        if (auto moved = files::Rename(staged, *kept); !moved)
            return std::unexpected(moved.error());
        store.placeOnSave(*kept, published, "manifest");
    }

    repository::Patch record;
    record.Timestamp = repository::Now();
    const PatchSizes sizes = SizesOf(*patchManifest);
    record.SizePacked = std::to_string(sizes.packed);
    record.SizeUnpacked = std::to_string(sizes.unpacked);
    // Changes the document in memory only, adding the pair or overwriting its earlier record;
    // nothing is published until the caller saves.
    target->second.Patches[request.from] = record;
    progress(fmt::format("{}: {} bytes to download, {} unpacked", patchName, record.SizePacked,
                         record.SizeUnpacked));
    return PatchOutcome::Made;
}

}  // namespace publisher
