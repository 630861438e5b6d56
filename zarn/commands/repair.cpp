#include "zarn/commands/repair.hpp"

#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_set>

#include "common/archive/archive.hpp"
#include "common/archive/operations.hpp"
#include "common/core/scope_exit.hpp"
#include "common/files/atomic_file.hpp"
#include "common/files/files.hpp"
#include "common/files/modes.hpp"
#include "common/files/scratch_folder.hpp"
#include "common/integrity/hash.hpp"
#include "common/repository/paths.hpp"
#include "orvane-log/log.hpp"
#include "zarn/commands/damage.hpp"
#include "zarn/commands/disk_room.hpp"
#include "zarn/commands/links.hpp"
#include "zarn/commands/listed_files.hpp"
#include "zarn/commands/patch_folder.hpp"
#include "zarn/commands/ranged_zip.hpp"
#include "zarn/repository/fetcher.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// Removes the files and links that only the previous versions list, and their folders once empty.
core::Status removeLeftovers(const fs::path& root, const manifest::Manifest& complete,
                             const std::vector<manifest::Manifest>& previous) {
    std::set<std::string_view> kept;
    for (const auto& entry : complete.FileEntries) kept.insert(entry.Path());
    manifest::Manifest gone;
    for (const auto& old : previous) {
        for (const auto& entry : old.FileEntries) {
            if (!kept.contains(entry.Path())) gone.AddFileEntry(entry);
        }
    }
    if (gone.FileEntries.empty()) return {};
    auto paths = placeEntries(gone, root);
    if (!paths) return std::unexpected(paths.error());
    auto folders = removeFiles(*paths);
    if (!folders) return std::unexpected(folders.error());
    for (const std::string& folder : *folders) {
        if (auto removed = removeIfEmpty(folder); !removed) return removed;
    }
    log().info("Removed {} entries that only an earlier version listed", paths->size());
    return {};
}

// Clears a folder (or anything else that is not a regular file or link) that stands where a
// file or link belongs.
core::Status clearFolderAt(const fs::path& path) {
    auto info = files::Lstat(path);
    if (!info)
        return files::isNotExist(info.error()) ? core::Status{} : std::unexpected(info.error());
    if (info->isDir()) return files::RemoveAll(path);
    return {};
}

core::Status makeFolder(const fs::path& path) {
    auto info = files::Lstat(path);
    if (info && !info->isDir()) {
        if (auto removed = files::Remove(path); !removed) return removed;
    }
    return files::MkdirAll(path, 0777);
}

// Writes the entry's content beside its place, checks it against the signed complete manifest,
// gives it the entry's permission bits and renames it into place.
core::Status writeFile(archive::Archive& patch, const fs::path& path,
                       const manifest::FileEntry& entry, const std::string& hashAlgorithm) {
    auto reader = patch.GetFileReader(entry.Path());
    if (!reader) return std::unexpected(reader.error());
    if (auto made = files::MkdirAll(path.parent_path(), 0777); !made) return made;
    auto file = files::AtomicFile::Create(path, 0600);
    if (!file) return std::unexpected(file.error());
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        auto n = (*reader)->Read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto written = file->Write(std::string_view(buffer.data(), *n)); !written) {
            return core::fail("writing {}: {}", path.string(), written.error());
        }
    }
    if (auto checked =
            integrity::CheckFile(file->temporaryPath(), entry.Hash(), hashAlgorithm, entry.Size);
        !checked) {
        return core::fail("{} from the full-install patch does not match the signed manifest: {}",
                          entry.Path(), checked.error());
    }
    if (entry.FileMode() != 0) {
        if (auto changed = files::Chmod(file->temporaryPath(), files::SharedMode(entry.FileMode()));
            !changed) {
            return changed;
        }
    }
    if (auto cleared = clearFolderAt(path); !cleared) return cleared;
    if (auto committed = file->Commit(); !committed) {
        return core::fail("writing {}: {}", path.string(), committed.error());
    }
    return {};
}

// Places a symbolic link under a new name beside its place and renames it over the old entry.
core::Status writeLink(archive::Archive& patch, const fs::path& path,
                       const manifest::FileEntry& entry) {
    auto reader = patch.GetFileReader(entry.Path());
    if (!reader) return std::unexpected(reader.error());
    auto target = archive::ReadAll(**reader);
    if (!target) return std::unexpected(target.error());
    if (auto made = files::MkdirAll(path.parent_path(), 0777); !made) return made;
    std::mt19937_64 random(std::random_device{}());
    const fs::path staged =
        path.parent_path() / fmt::format(".{}.{:016x}.tmp", path.filename().string(), random());
    if (auto linked = files::Symlink(*target, staged); !linked) return linked;
    core::Status placed = clearFolderAt(path);
    if (placed) placed = files::Rename(staged, path);
    if (!placed) (void)files::Remove(staged);
    return placed;
}

// The full-install patch as an archive. Of a zip served over HTTP only the needed entries are
// fetched, with range requests; a zip whose server or structure does not allow that, and any zip
// of a local repository, is downloaded whole. A folder archive gets just its operations file and
// the needed files.
class FullInstallPatch {
public:
    static core::Result<FullInstallPatch> Open(RepairRequest& r,
                                               const std::vector<std::string>& needed) {
        const std::string archiveName =
            repository::GetArchiveName(repository::NO_VERSION, r.version);
        auto listing = r.repo.fetchManifest(
            repository::GetPatchURLPath(repository::NO_VERSION, r.version), r.run.Stages);
        if (!listing) return std::unexpected(listing.error());
        auto zipEntry = listing->FindFileEntryByPath(archiveName);
        const bool zip = zipEntry && !zipEntry->IsDir();

        FullInstallPatch patch;
        bool ranged = false;
        if (zip) {
            auto fetched = fetchRanged(r, archiveName, zipEntry->Size, needed);
            if (!fetched) return std::unexpected(fetched.error());
            ranged = *fetched;
            if (!ranged) {
                if (auto got = downloadWhole(r, needed.size()); !got) {
                    return std::unexpected(got.error());
                }
            }
        } else if (auto got = fetch(r, {archiveName + "/" + std::string(archive::OPERATIONS_FILE)});
                   !got) {
            return std::unexpected(got.error());
        }
        auto opened = patch.open(r, needed);
        if (!opened && ranged) {
            // The zip reader saw what the directory parser let through differently; the whole
            // zip, checked against its signed manifest, settles it.
            log().warning(
                "Reading the fetched entries of the full-install patch failed ({}); "
                "downloading it whole",
                opened.error().message());
            patch.closeArchive();
            if (auto got = downloadWhole(r, needed.size()); !got) {
                return std::unexpected(got.error());
            }
            opened = patch.open(r, needed);
        }
        if (!opened) return std::unexpected(opened.error());

        if (!zip) {
            std::vector<std::string> wanted;
            for (const std::string& entry : needed) {
                const auto kind = patch.operationOf(entry);
                if (kind == archive::OperationKind::NewFile ||
                    kind == archive::OperationKind::Symlink) {
                    wanted.push_back(archiveName + "/" + entry);
                }
            }
            if (!wanted.empty()) {
                log().info("Downloading {} files of the full-install patch of {}", wanted.size(),
                           r.version);
                if (auto got = fetch(r, wanted); !got) return std::unexpected(got.error());
            }
        }
        return patch;
    }

    FullInstallPatch() = default;
    FullInstallPatch(FullInstallPatch&&) = default;
    ~FullInstallPatch() {
        if (archive_) (void)archive_->Close();
    }

    archive::Archive& archive() { return *archive_; }
    // Unknown as well for a path that no line names and for one the repair did not ask for.
    archive::OperationKind operationOf(std::string_view path) const {
        auto it = operations_.find(path);
        return it == operations_.end() ? archive::OperationKind::Unknown : it->second;
    }

private:
    // Fetches the operations file and the needed entries of the zip by range into the place of
    // the whole download. False: the zip must be downloaded whole.
    static core::Result<bool> fetchRanged(RepairRequest& r, const std::string& archiveName,
                                          std::int64_t size,
                                          const std::vector<std::string>& needed) {
        if (r.repo.Fetcher() == nullptr) return false;
        auto local =
            r.repo.GetAbsolutePath({repository::GetArchivePath(repository::NO_VERSION, r.version)});
        if (!local) return std::unexpected(local.error());
        const std::string folder = repository::GetPatchURLPath(repository::NO_VERSION, r.version);
        std::vector<std::string> names = needed;
        names.emplace_back(archive::OPERATIONS_FILE);
        const RangedZip zip{*r.repo.Fetcher(), folder, folder + "/" + archiveName, size, *local};
        auto fetched = FetchZipEntries(zip, names, r.run.Cancel);
        if (!fetched) return std::unexpected(fetched.error());
        if (!*fetched) return false;
        log().info("Read {} entries of the full-install patch of {}: {} of its {} bytes",
                   needed.size(), r.version, **fetched, size);
        return true;
    }

    static core::Status downloadWhole(RepairRequest& r, std::size_t needed) {
        log().info("Downloading the full-install patch of {} to read {} entries from it", r.version,
                   needed);
        return r.repo.DownloadPatch(repository::NO_VERSION, r.version, r.run);
    }

    // Opens the archive where the download put it and reads its operations on `needed`.
    core::Status open(RepairRequest& r, const std::vector<std::string>& needed) {
        auto appFolder = r.repo.GetAbsolutePath({""});
        if (!appFolder) return std::unexpected(appFolder.error());
        auto scratch = files::ScratchFolder::Create(files::FromUtf8(*appFolder), "t");
        if (!scratch) return std::unexpected(scratch.error());
        scratch_ = std::move(*scratch);
        auto path =
            r.repo.GetAbsolutePath({repository::GetArchivePath(repository::NO_VERSION, r.version)});
        if (!path) return std::unexpected(path.error());
        auto opened = archive::NewArchive(*path, files::ToUtf8(scratch_.path()));
        if (!opened) return std::unexpected(opened.error());
        archive_ = std::move(*opened);
        return readOperations(needed);
    }

    void closeArchive() {
        if (archive_) (void)archive_->Close();
        archive_.reset();
        scratch_ = {};
        operations_.clear();
    }

    static core::Status fetch(RepairRequest& r, const std::vector<std::string>& paths) {
        return r.repo.DownloadPatchFiles(repository::NO_VERSION, r.version, paths, r.run);
    }

    // Only the lines of the paths asked for are kept: a repair of a few files would otherwise
    // hold a copy of every path of the version. A later line of a path counts over an earlier.
    core::Status readOperations(const std::vector<std::string>& needed) {
        auto reader = archive_->GetOperationsReader();
        if (!reader) return std::unexpected(reader.error());
        auto text = archive::ReadAll(**reader);
        if (!text) return std::unexpected(text.error());
        const std::unordered_set<std::string_view> wanted(needed.begin(), needed.end());
        return archive::ForEachOperation(*text, [&](const archive::OperationLine& op) {
            if (wanted.contains(op.FilePath)) operations_[std::string(op.FilePath)] = op.Kind();
            return core::Status{};
        });
    }

    files::ScratchFolder scratch_;  // declared first: removed after the archive closed
    archive::ArchivePtr archive_;
    std::map<std::string, archive::OperationKind, std::less<>> operations_;
};

}  // namespace

bool CanRepairFrom(const zarn_repository::RepositoryConnector& repo, std::string_view version) {
    auto exists = repo.DoesPatchExist(repository::NO_VERSION, version);
    return exists && *exists;
}

core::Result<int> RepairInstallation(RepairRequest& r) {
    auto root = files::Absolute(r.repo.TargetPath().empty() ? fs::path(".")
                                                            : fs::path(r.repo.TargetPath()));
    if (!root) return std::unexpected(root.error());
    if (auto removed = removeLeftovers(*root, r.complete, r.previous); !removed) {
        return std::unexpected(removed.error());
    }
    auto damage = FindDamage(*root, r.complete);
    if (!damage) return std::unexpected(damage.error());
    // The links of the version, when a finished install recorded them; otherwise the
    // full-install patch's link operations say which folders are links.
    auto stored = ReadLinks(r.repo, r.version);
    if (!stored) log().debug("Could not read the links of {}: {}", r.version, stored.error());
    const std::optional<LinkList> links = stored ? std::move(*stored) : std::nullopt;
    if (links) {
        if (auto added = AddLinkDamage(*root, *links, *damage); !added) {
            return std::unexpected(added.error());
        }
    }

    // The differences come in manifest order (but for the link differences, which follow them),
    // so one walk along the entries finds nearly all of them.
    std::vector<const manifest::FileEntry*> folders, contents;
    const auto begin = r.complete.FileEntries.begin();
    const auto end = r.complete.FileEntries.end();
    auto next = begin;
    for (const Difference& difference : *damage) {
        log().debug("Damaged: {}", difference.message);
        if (difference.modeOnly) continue;
        const auto named = [&](const auto& e) { return e.Path() == difference.path; };
        auto entry = std::find_if(next, end, named);
        if (entry == end) {
            entry = std::find_if(begin, next, named);
            if (entry == next) continue;
        } else {
            next = std::next(entry);
        }
        const bool link = links && links->contains(entry->Path());
        (entry->IsDir() && !link ? folders : contents).push_back(&*entry);
    }
    const bool askPatchForLinks = !links && !folders.empty() && CanRepairFrom(r.repo, r.version);
    if (!contents.empty() && !CanRepairFrom(r.repo, r.version)) {
        return core::fail(
            "cannot repair version {}: the repository has no full-install patch "
            "of it",
            r.version);
    }
    // The downloaded full-install patch goes on every way out.
    const core::ScopeExit removePatch([&] {
        if (contents.empty() && !askPatchForLinks) return;
        if (auto removed = cleanupDownloadedPatch(r.repo, repository::NO_VERSION, r.version);
            !removed) {
            log().debug("Could not remove the downloaded full-install patch: {}", removed.error());
        }
    });
    // Room for the repaired files and what is fetched for them, before anything is fetched.
    if (auto fits = CheckRoomForRepair(r.repo, r.version, contents); !fits)
        return std::unexpected(fits.error());
    std::optional<FullInstallPatch> patch;
    if (!contents.empty() || askPatchForLinks) {
        std::vector<std::string> needed;
        needed.reserve(contents.size() + folders.size());
        for (const auto* entry : contents) needed.emplace_back(entry->Path());
        for (const auto* entry : folders) needed.emplace_back(entry->Path());
        auto opened = FullInstallPatch::Open(r, needed);
        if (!opened) return std::unexpected(opened.error());
        patch.emplace(std::move(*opened));
        // A folder of the manifest that the patch makes as a link is a link.
        std::erase_if(folders, [&](const manifest::FileEntry* entry) {
            if (patch->operationOf(entry->Path()) != archive::OperationKind::Symlink) return false;
            contents.push_back(entry);
            return true;
        });
    }

    for (const manifest::FileEntry* entry : folders) {
        auto path = files::JoinInside(*root, entry->Path());
        if (!path) return std::unexpected(path.error());
        if (auto made = makeFolder(*path); !made) return std::unexpected(made.error());
    }
    if (!contents.empty()) {
        // Files before links, so that a link's target is in place when the link is checked.
        std::ranges::stable_sort(contents, {}, [&](const manifest::FileEntry* e) {
            return patch->operationOf(e->Path()) == archive::OperationKind::Symlink;
        });
        int done = 0;
        for (const manifest::FileEntry* entry : contents) {
            if (r.run.Cancel.stop_requested()) return std::unexpected(core::ErrCancelled());
            auto path = files::JoinInside(*root, entry->Path());
            if (!path) return std::unexpected(path.error());
            const auto kind = patch->operationOf(entry->Path());
            core::Status written;
            if (kind == archive::OperationKind::NewFile) {
                written = writeFile(patch->archive(), *path, *entry, r.complete.HashAlgorithm);
            } else if (kind == archive::OperationKind::Symlink) {
                written = writeLink(patch->archive(), *path, *entry);
            } else {
                written = core::fail(
                    "cannot repair {}: the full-install patch of {} holds no file "
                    "for it",
                    entry->Path(), r.version);
            }
            if (!written) return std::unexpected(written.error());
            ++done;
            if (r.run.Files)
                r.run.Files->send(progress::FileProgress{path->string(), entry->Size, entry->Size});
            if (r.run.Stages) {
                r.run.Stages->send(
                    progress::StageProgress{.StageId = progress::STAGE_APPLY_PATCH,
                                            .OperationsTotal = static_cast<int>(contents.size()),
                                            .OperationsDone = done});
            }
        }
    }
    auto settled = SettleModesAndCollectLinks(*root, r.complete);
    if (!settled) return std::unexpected(settled.error());

    // What was repaired must now match; anything else means the repair cannot be trusted.
    for (const Difference& difference : *damage) {
        if (auto checked = r.complete.VerifyFile(*root, difference.path); !checked) {
            return core::fail("the repair of {} did not take: {}", difference.path,
                              checked.error());
        }
    }
    // The links are in place now: keep their list for later checks.
    if (auto recorded = RecordCollectedLinks(r.repo, r.version, settled->links); !recorded) {
        log().warning("{}", recorded.error());
    }
    return static_cast<int>(damage->size());
}

}  // namespace commands
