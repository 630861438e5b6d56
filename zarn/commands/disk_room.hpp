#pragma once
// The room a patch run takes on the target's file system at its fullest, and the check that
// refuses a run that would not fit before it downloads or changes anything.
//
// How the patch engine uses the disk, which the count follows: the patch folder is downloaded
// into the application folder inside the target and stays until the run ends; the operations
// delete first, then create; a zip archive's new files are written out of it (the archive stays),
// a folder archive's new files are renamed out of it; a delta is taken out of a zip into the
// extraction folder, decoded into a staging folder beside it while the old file still stands,
// renamed over the old file, and removed; up to the engine's worker limit plus one decode at once.

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"
#include "common/repository/metadata.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

// The margin on what the files take (not on the dependencies' installers).
inline constexpr double ROOM_MARGIN = 1.03;

// Everything the count needs, known before the download.
struct RoomPlan {
    // The patch folder's signed manifest: its files are what the download writes, and it tells a
    // zip archive (one file named archiveName) from a folder archive (files below archiveName).
    const manifest::Manifest* patch = nullptr;
    std::string archiveName;    // "<from>_to_<to>.zip"
    std::int64_t unpacked = 0;  // the metadata's content size of the patch
    // The files the target holds now that the patch starts from; none for a full install.
    const manifest::Manifest* installed = nullptr;
    const manifest::Manifest* target = nullptr;  // the version being installed
    // A reinstall in place first removes the installed files: what they take is free again.
    const manifest::Manifest* removedFirst = nullptr;
    bool inPlace = true;             // false: a separate, new target directory
    std::int64_t dependencies = 0;   // installers downloaded into the application folder
    std::uint64_t blockSize = 4096;  // the unit files take room in
    int decoders = 1;                // deltas decoded at once
};

// Bytes the run takes at its fullest beyond what the target takes now, with the margin, plus the
// dependencies' installers. Never negative: a run that ends smaller still needs its download.
std::int64_t RoomNeeded(const RoomPlan& plan);

// What a run will do, as the patch operation decides it.
struct RoomQuestion {
    std::string installedVersion;  // what the target holds ("-1": nothing)
    std::string sourceVersion;     // the patch's source after every fallback ("-1": a full install)
    std::string targetVersion;
    bool inPlace = true;
    bool removesInstalled = false;  // a reinstall that removes the installed files first
    const std::vector<repository::Dependency>* sourceDependencies = nullptr;
    const std::vector<repository::Dependency>* targetDependencies = nullptr;
};

// RoomNeeded for the run, with the sizes from the verified metadata, the target version's
// complete manifest (fetched, and removed again where the application folder did not hold it)
// and the installed version's stored manifest, counted in the blocks of `targetDirectory`'s
// file system.
core::Result<std::int64_t> PatchRoomNeeded(zarn_repository::RepositoryConnector& repo,
                                           const RoomQuestion& question,
                                           const std::string& targetDirectory);

// Fails with "not enough space: needs N, M free on PATH" when the run would not fit on the file
// system of `targetDirectory`.
core::Status CheckRoomFor(zarn_repository::RepositoryConnector& repo, const RoomQuestion& question,
                          const std::string& targetDirectory);

// What a repair (heal, or the next run after an interrupted update) takes at its fullest: the
// parts of the full-install patch it downloads (the whole zip where ranges cannot be asked for)
// and each repaired file written beside its place before it is renamed over it.
struct RepairRoomPlan {
    const manifest::Manifest* patch = nullptr;  // the full-install patch folder's manifest
    std::string archiveName;                    // "-1_to_<version>.zip"
    bool wholeZip = true;                       // a zip is downloaded whole, not read by ranges
    std::vector<const manifest::FileEntry*> repaired;  // the entries whose content is written
    std::uint64_t blockSize = 4096;
};
std::int64_t RepairRoomNeeded(const RepairRoomPlan& plan);

// Fails as CheckRoomFor does when repairing `repaired` of `version` would not fit. `byRanges`:
// the repair may read a zip's entries by range (over HTTP); otherwise it downloads it whole.
core::Status CheckRoomForRepair(zarn_repository::RepositoryConnector& repo,
                                const std::string& version,
                                const std::vector<const manifest::FileEntry*>& repaired,
                                bool byRanges);

// The failure of a run that needs `needed` bytes where `free` are left on `path`.
core::Error NoRoomError(std::int64_t needed, std::uint64_t free, const std::string& path);

}  // namespace commands
