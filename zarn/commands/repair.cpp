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
#include "zarn/commands/repair_temporaries.hpp"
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
    // The set borrows its paths from the complete manifest, which must outlive it. If an old
    // version lists a and b and the complete one b and c, only a is removed; a missing c is left
    // for the damage search.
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
    // Lstat looks at the entry itself, so a link to a folder is not mistaken for the folder it
    // points to. Files and links stay, since the later rename replaces them, and a missing entry
    // needs no clearing.
    auto info = files::Lstat(path);
    if (!info)
        return files::isNotExist(info.error()) ? core::Status{} : std::unexpected(info.error());
    if (info->isDir()) return files::RemoveAll(path);
    return {};
}

// Makes a folder where the manifest wants one, removing a file or link that stands in its place. A
// link to a folder is removed as well, because Lstat does not follow it. If Lstat fails, the
// creation below either succeeds or reports the problem.
core::Status makeFolder(const fs::path& path) {
    auto info = files::Lstat(path);
    if (info && !info->isDir()) {
        if (auto removed = files::Remove(path); !removed) return removed;
    }
    return files::MkdirAll(path, 0777);
}

// Writes the entry's content beside its place, hashing it as it is written and stopping at the
// size the signed complete manifest gives, so that an entry that inflates past it fills no disk;
// gives it the entry's permission bits and renames it into place only when size and hash match.
core::Status writeFile(archive::Archive& patch, const fs::path& path,
                       const manifest::FileEntry& entry, const std::string& hashAlgorithm) {
    if (hashAlgorithm != integrity::HASH_SHA256) {
        return core::fail("integrity.GenerateHash: Unsupported hash algorithm: {}", hashAlgorithm);
    }
    auto reader = patch.GetFileReader(entry.Path());
    if (!reader) return std::unexpected(reader.error());
    if (auto made = files::MkdirAll(path.parent_path(), 0777); !made) return made;
    auto file = files::AtomicFile::Create(path, 0600);
    if (!file) return std::unexpected(file.error());
    const auto refused = [&](std::string_view why) {
        return core::fail("{} from the full-install patch does not match the signed manifest: {}",
                          entry.Path(), why);
    };
    integrity::StreamHash hash;
    std::int64_t written = 0;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        auto n = (*reader)->Read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (static_cast<std::int64_t>(*n) > entry.Size - written) {
            return refused(
                fmt::format("it holds more than the {} bytes the manifest gives", entry.Size));
        }
        const std::string_view bytes(buffer.data(), *n);
        hash.update(bytes);
        written += static_cast<std::int64_t>(*n);
        if (auto st = file->Write(bytes); !st) {
            return core::fail("writing {}: {}", path.string(), st.error());
        }
    }
    if (written != entry.Size) {
        return refused(
            fmt::format("it holds {} bytes, the manifest gives {}", written, entry.Size));
    }
    if (const std::string got = hash.finish(); got != entry.Hash()) {
        return refused(fmt::format("hash '{}', the manifest gives '{}'", got, entry.Hash()));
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

// Places a symbolic link to `target` under a new name beside its place and renames it over the
// old entry.
core::Status writeLink(const fs::path& path, const std::string& target) {
    if (auto made = files::MkdirAll(path.parent_path(), 0777); !made) return made;
    std::mt19937_64 random(std::random_device{}());
    const fs::path staged =
        path.parent_path() / fmt::format(".{}.{:016x}.tmp", path.filename().string(), random());
    if (auto linked = files::Symlink(target, staged); !linked) return linked;
    core::Status placed = clearFolderAt(path);
    if (placed) placed = files::Rename(staged, path);
    if (!placed) (void)files::Remove(staged);
    return placed;
}

// The full-install patch as the source of the entries a repair writes. Which entries are links,
// and what the links point to, come only from signed data: the links recorded for the version
// once it was in place, or else the patch's operations in an archive checked against its signed
// manifest (a zip downloaded whole, or the operations file of a folder). A zip served over HTTP is
// read by range only when the links are known, and then only for regular files, each capped and
// checked against the complete manifest as it is written: no byte that no signature covers
// decides a kind or a target. Any other zip, and any zip of a local repository, is downloaded
// whole.
class FullInstallPatch {
public:
    // `links`: the recorded links of the version, or none; kept by reference. `ranged` is set
    // once the zip's place holds entries read by range rather than a download.
    static core::Result<FullInstallPatch> Open(RepairRequest& r,
                                               const std::vector<std::string>& needed,
                                               const std::optional<LinkList>& links, bool& ranged) {
        const std::string archiveName =
            repository::GetArchiveName(repository::NO_VERSION, r.version);
        auto listing = r.repo.fetchManifest(
            repository::GetPatchURLPath(repository::NO_VERSION, r.version), r.run.Stages);
        if (!listing) return std::unexpected(listing.error());
        auto zipEntry = listing->FindFileEntryByPath(archiveName);
        const bool zip = zipEntry && !zipEntry->IsDir();

        FullInstallPatch patch;
        patch.links_ = links ? &*links : nullptr;
        // The entries whose content comes from the archive: with the links known, the regular
        // files alone.
        std::vector<std::string> files;
        for (const std::string& entry : needed) {
            if (!links || !links->contains(entry)) files.push_back(entry);
        }
        if (links && files.empty()) return patch;  // links only: nothing to read

        ranged = false;
        if (zip) {
            if (links) {
                auto fetched = fetchRanged(r, archiveName, zipEntry->Size, files);
                if (!fetched) return std::unexpected(fetched.error());
                ranged = *fetched;
            }
            if (!ranged) {
                if (auto got = downloadWhole(r, needed.size()); !got) {
                    return std::unexpected(got.error());
                }
            }
        } else if (links) {
            if (auto got = fetchFolderFiles(r, archiveName, files); !got) {
                return std::unexpected(got.error());
            }
        } else {
            // The operations file, checked against the signed manifest, says what each entry is.
            if (auto got = fetch(r, {archiveName + "/" + std::string(archive::OPERATIONS_FILE)});
                !got) {
                return std::unexpected(got.error());
            }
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
            ranged = false;
            if (auto got = downloadWhole(r, needed.size()); !got) {
                return std::unexpected(got.error());
            }
            opened = patch.open(r, needed);
        }
        if (!opened) return std::unexpected(opened.error());

        if (!zip && !links) {
            std::vector<std::string> wanted;
            for (const std::string& entry : files) {
                const auto kind = patch.operationOf(entry);
                if (kind == archive::OperationKind::NewFile ||
                    kind == archive::OperationKind::Symlink) {
                    wanted.push_back(entry);
                }
            }
            if (auto got = fetchFolderFiles(r, archiveName, wanted); !got) {
                return std::unexpected(got.error());
            }
        }
        return patch;
    }

    FullInstallPatch() = default;
    FullInstallPatch(FullInstallPatch&&) = default;
    ~FullInstallPatch() {
        if (archive_) (void)archive_->Close();
    }

    // Only when an entry is a regular file.
    archive::Archive& archive() { return *archive_; }
    // Unknown as well for a path that no line names and for one the repair did not ask for.
    archive::OperationKind operationOf(std::string_view path) const {
        if (links_) {
            return links_->contains(path) ? archive::OperationKind::Symlink
                                          : archive::OperationKind::NewFile;
        }
        auto it = operations_.find(path);
        return it == operations_.end() ? archive::OperationKind::Unknown : it->second;
    }
    // The target of an entry that operationOf calls a link.
    core::Result<std::string> linkTarget(std::string_view path) const {
        if (links_) {
            auto found = links_->find(path);
            if (found == links_->end()) return core::fail("{} is not a recorded link", path);
            return found->second;
        }
        auto reader = archive_->GetFileReader(path);
        if (!reader) return std::unexpected(reader.error());
        return archive::ReadAll(**reader);
    }

private:
    // Fetches the regular files of the zip by range into the place of the whole download.
    // False: the zip must be downloaded whole.
    static core::Result<bool> fetchRanged(RepairRequest& r, const std::string& archiveName,
                                          std::int64_t size,
                                          const std::vector<std::string>& names) {
        if (r.repo.Fetcher() == nullptr) return false;
        auto local =
            r.repo.GetAbsolutePath({repository::GetArchivePath(repository::NO_VERSION, r.version)});
        if (!local) return std::unexpected(local.error());
        const std::string folder = repository::GetPatchURLPath(repository::NO_VERSION, r.version);
        const RangedZip zip{*r.repo.Fetcher(), folder, folder + "/" + archiveName, size, *local};
        auto fetched = FetchZipEntries(zip, names, r.run.Cancel);
        if (!fetched) return std::unexpected(fetched.error());
        if (!*fetched) return false;
        log().info("Read {} entries of the full-install patch of {}: {} of its {} bytes",
                   names.size(), r.version, **fetched, size);
        return true;
    }

    // Downloads the named entries of a folder archive, each checked against the signed manifest.
    static core::Status fetchFolderFiles(RepairRequest& r, const std::string& archiveName,
                                         const std::vector<std::string>& entries) {
        if (entries.empty()) return {};
        std::vector<std::string> paths;
        paths.reserve(entries.size());
        for (const std::string& entry : entries) paths.push_back(archiveName + "/" + entry);
        log().info("Downloading {} files of the full-install patch of {}", paths.size(), r.version);
        return fetch(r, paths);
    }

    static core::Status downloadWhole(RepairRequest& r, std::size_t needed) {
        log().info("Downloading the full-install patch of {} to read {} entries from it", r.version,
                   needed);
        return r.repo.DownloadPatch(repository::NO_VERSION, r.version, r.run);
    }

    // Opens the archive where the download put it and, without recorded links, reads its
    // operations on `needed`.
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
        if (links_) return {};
        return readOperations(needed);
    }

    void closeArchive() {
        // Same order as destruction: the archive closes before its scratch folder goes. The
        // operations are cleared so that a second read does not mix with entries of the first.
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
    const LinkList* links_ = nullptr;
};

}  // namespace

// Tells whether the repository has a full-install patch of the version. A query that fails counts
// as no, so callers cannot tell it from a missing patch.
bool CanRepairFrom(const zarn_repository::RepositoryConnector& repo, std::string_view version) {
    auto exists = repo.DoesPatchExist(repository::NO_VERSION, version);
    return exists && *exists;
}

core::Result<int> RepairInstallation(RepairRequest& r) {
    auto root = files::Absolute(r.repo.TargetPath().empty() ? fs::path(".")
                                                            : fs::path(r.repo.TargetPath()));
    if (!root) return std::unexpected(root.error());
    // What a repair that was cut off left beside the entries it was writing goes first.
    if (auto removed = RemoveRepairTemporaries(*root, r.complete); !removed) {
        return std::unexpected(removed.error());
    }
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
    // The downloaded full-install patch goes on every way out, but for what a repair that failed
    // (and was not cancelled) downloaded of it, which the next run continues. Entries read by range
    // are no download to continue.
    bool repaired = false;
    bool ranged = false;
    const core::ScopeExit removePatch([&] {
        if (contents.empty() && !askPatchForLinks) return;
        const bool keep = !repaired && !ranged && !r.run.Cancel.stop_requested();
        auto removed = keep ? r.repo.KeepDownloadsForNextRun(
                                  repository::GetPatchURLPath(repository::NO_VERSION, r.version))
                            : cleanupDownloadedPatch(r.repo, repository::NO_VERSION, r.version);
        if (!removed) {
            log().debug("Could not remove the downloaded full-install patch: {}", removed.error());
        }
    });
    // Room for the repaired files and what is fetched for them, before anything is fetched. A zip
    // is read by ranges only with the links known.
    if (auto fits = CheckRoomForRepair(r.repo, r.version, contents, links.has_value()); !fits)
        return std::unexpected(fits.error());
    std::optional<FullInstallPatch> patch;
    if (!contents.empty() || askPatchForLinks) {
        std::vector<std::string> needed;
        needed.reserve(contents.size() + folders.size());
        for (const auto* entry : contents) needed.emplace_back(entry->Path());
        // Without recorded links the patch's operations say which folders are links.
        if (!links) {
            for (const auto* entry : folders) needed.emplace_back(entry->Path());
        }
        auto opened = FullInstallPatch::Open(r, needed, links, ranged);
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
                auto target = patch->linkTarget(entry->Path());
                written = target ? writeLink(*path, *target)
                                 : core::Status(std::unexpected(target.error()));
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
    repaired = true;
    return static_cast<int>(damage->size());
}

}  // namespace commands
