// The room a patch run takes at its fullest, counted from the two versions' manifests and the
// patch's sizes: zip and folder archives, first installs, delta updates, a reinstall that frees
// the installed files first, and the dependencies outside the margin.

#include <gtest/gtest.h>

#include "zarn/commands/disk_room.hpp"

namespace {

using manifest::FileEntry;
using manifest::FileFlag;

FileEntry folder(std::string_view path) {
    return FileEntry{path, 0, "", {{FileFlag::DIRECTORY, true}}};
}
FileEntry file(std::string_view path, std::int64_t size, std::string_view hash) {
    return FileEntry{path, size, hash, {{FileFlag::READ, true}, {FileFlag::WRITE, true}}};
}

manifest::Manifest manifestOf(std::vector<FileEntry> entries) {
    manifest::Manifest m;
    m.HashAlgorithm = "sha256";
    for (auto& e : entries) m.AddFileEntry(std::move(e));
    return m;
}

// In blocks of 4096: the target holds d/a (5000, two blocks) and b (100); the installed version
// holds d/a (3000, other content), the same b and old (9000, three blocks), which goes. Both
// manifests' texts fit one block, so the stored manifest, its signature, the version file and the
// run's records take five blocks (20480).
const manifest::Manifest TARGET =
    manifestOf({folder("d"), file("d/a", 5000, "new-a"), file("b", 100, "same-b")});
const manifest::Manifest INSTALLED = manifestOf(
    {folder("d"), file("d/a", 3000, "old-a"), file("b", 100, "same-b"), file("old", 9000, "o")});

FileEntry zip(std::string_view path, std::int64_t size, std::int64_t content) {
    return FileEntry{path,    size,     "z", {{FileFlag::COMPRESSED, true}, {FileFlag::READ, true}},
                     content, "deflate"};
}

// The patch folders: a zip archive is one file (its content counted by the c flag), a folder
// archive the operations file and the payloads below the archive's name.
const manifest::Manifest ZIP_FULL = manifestOf({zip("-1_to_2.zip", 9000, 5100)});
const manifest::Manifest FOLDER_FULL = manifestOf(
    {folder("-1_to_2.zip"), file("-1_to_2.zip/operations", 50, "ops"), folder("-1_to_2.zip/d"),
     file("-1_to_2.zip/d/a", 5000, "new-a"), file("-1_to_2.zip/b", 100, "same-b")});
const manifest::Manifest ZIP_DELTA = manifestOf({zip("1_to_2.zip", 5000, 1500)});
const manifest::Manifest FOLDER_DELTA =
    manifestOf({folder("1_to_2.zip"), file("1_to_2.zip/operations", 50, "ops"),
                folder("1_to_2.zip/d"), file("1_to_2.zip/d/a.vcdiff", 2500, "delta")});

TEST(RoomNeeded, FollowsHowTheEngineUsesTheDisk) {
    struct Case {
        const char* name;
        commands::RoomPlan plan;
        std::int64_t expected;
    };
    const Case cases[] = {
        // The zip (12288, and 8192 for the folder's manifest and signature) stays while its files
        // (8192 + 4096) and the folder d (4096) are written: (20480 + 16384 + 20480) * 1.03.
        {"first install from a zip",
         {.patch = &ZIP_FULL, .archiveName = "-1_to_2.zip", .target = &TARGET},
         59064},
        // The folder's files (16384 with the operations file, and 8192) are renamed into place;
        // only d is new: (24576 + 4096 + 20480) * 1.03.
        {"first install from a folder archive",
         {.patch = &FOLDER_FULL, .archiveName = "-1_to_2.zip", .target = &TARGET},
         50626},
        // The zip (16384); old goes first (-12288); d/a grows by a block (4096) and, while it
        // decodes beside its old copy, takes that copy's size (4096) more, out of its delta
        // (1500, a block taken out of the zip): (16384 + (4096 + 4096 + 1500 + 4096 - 12288) +
        // 20480) * 1.03.
        {"delta update from a zip",
         {.patch = &ZIP_DELTA,
          .archiveName = "1_to_2.zip",
          .installed = &INSTALLED,
          .target = &TARGET},
         39514},
        // The delta and the operations file (16384 with the folder's manifest) and nothing taken
        // out; d/a decodes beside its old copy and grows, which the deletion covers:
        // (16384 + 0 + 20480) * 1.03.
        {"delta update from a folder archive",
         {.patch = &FOLDER_DELTA,
          .archiveName = "1_to_2.zip",
          .installed = &INSTALLED,
          .target = &TARGET},
         37969},
        // As the first install from a zip, less the installed files removed first (20480):
        // (57344 - 20480) * 1.03.
        {"reinstall after removing the installed files",
         {.patch = &ZIP_FULL,
          .archiveName = "-1_to_2.zip",
          .target = &TARGET,
          .removedFirst = &INSTALLED},
         37969},
        // The installers come on top, without the margin.
        {"dependencies",
         {.patch = &ZIP_FULL, .archiveName = "-1_to_2.zip", .target = &TARGET, .dependencies = 500},
         59064 + 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commands::RoomNeeded(c.plan), c.expected);
    }
}

// Only as many decoded files stand beside their old copies at once as there are decoders: the
// largest ones count (here changed files of the same sizes, which do not grow).
TEST(RoomNeeded, CountsTheLargestDecodesThatRunAtOnce) {
    const auto installed =
        manifestOf({file("a", 4 * 4096, "1"), file("b", 2 * 4096, "1"), file("c", 4096, "1")});
    const auto target =
        manifestOf({file("a", 4 * 4096, "2"), file("b", 2 * 4096, "2"), file("c", 4096, "2")});
    const auto with = [&](int decoders) {
        return commands::RoomNeeded({.patch = &FOLDER_DELTA,
                                     .archiveName = "1_to_2.zip",
                                     .installed = &installed,
                                     .target = &target,
                                     .decoders = decoders});
    };
    // One decoder: a (4 blocks) at most; two: a and b (6); all three (7) with more.
    const auto extra = [](std::int64_t blocks) {
        return static_cast<std::int64_t>(static_cast<double>(blocks * 4096) * 1.03);
    };
    EXPECT_EQ(with(2) - with(1), extra(6) - extra(4));
    EXPECT_EQ(with(8), with(3));
    EXPECT_EQ(with(3) - with(2), extra(7) - extra(6));
}

// A repair writes each repaired file beside its place; from a zip it takes the whole zip, or by
// ranges only the entries (about their size), from a folder archive only the files it needs.
TEST(RoomNeeded, RepairCountsWhatItFetchesAndWrites) {
    const auto repaired = std::vector<const FileEntry*>{&TARGET.FileEntries[1]};  // d/a, 5000
    struct Case {
        const char* name;
        commands::RepairRoomPlan plan;
        std::int64_t expected;
    };
    const Case cases[] = {
        // Records (16384), the whole zip (12288) and d/a (8192): 36864 * 1.03.
        {"whole zip",
         {.patch = &ZIP_FULL, .archiveName = "-1_to_2.zip", .repaired = repaired},
         37969},
        // Records, d/a's entry and the zip's directory (12288), d/a: 36864 * 1.03.
        {"zip by ranges",
         {.patch = &ZIP_FULL,
          .archiveName = "-1_to_2.zip",
          .wholeZip = false,
          .repaired = repaired},
         37969},
        // Records, the payload of d/a (8192), d/a: 32768 * 1.03.
        {"folder archive",
         {.patch = &FOLDER_FULL, .archiveName = "-1_to_2.zip", .repaired = repaired},
         33751},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commands::RepairRoomNeeded(c.plan), c.expected);
    }
}

// Sizes no disk holds, as a hostile manifest could give them, never wrap around to a small need.
TEST(RoomNeeded, HugeSizesStayHuge) {
    const auto huge = manifestOf({file("a", INT64_MAX, "1"), file("b", INT64_MAX, "2")});
    const auto need = commands::RoomNeeded({.patch = &ZIP_FULL,
                                            .archiveName = "-1_to_2.zip",
                                            .target = &huge,
                                            .dependencies = INT64_MAX});
    EXPECT_EQ(need, INT64_MAX);
    const auto withoutDependencies =
        commands::RoomNeeded({.patch = &ZIP_FULL, .archiveName = "-1_to_2.zip", .target = &huge});
    EXPECT_GE(withoutDependencies, std::int64_t{2} << 40);
}

TEST(RoomNeeded, NoRoomSaysHowMuchAndWhere) {
    EXPECT_EQ(commands::NoRoomError(5 * 1024 * 1024, 1024 * 1024, "/mnt/small/game").message(),
              "not enough space: needs 5242880 bytes (5.0 MiB), 1048576 bytes (1.0 MiB) free on "
              "/mnt/small/game");
}

}  // namespace
