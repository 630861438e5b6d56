// The manifest model: flags and permission bits, path lookup and the patch size.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "common/manifest/manifest.hpp"

namespace manifest {
namespace {

FileEntry withFlags(const std::string& path, const std::string& flags, std::int64_t size = 0) {
    FileEntry e;
    e.setPath(path);
    e.Size = size;
    for (char c : flags) e.Flags[static_cast<FileFlag>(c)] = true;
    return e;
}

TEST(ManifestModel, FlagsModeAndKinds) {
    struct Case {
        std::string flags;
        std::string text;
        unsigned mode;
        bool dir;
        bool symlink;
    };
    const Case cases[] = {
        {"", "", 0, false, false},        {"rw", "rw", 0600, false, false},
        {"wr", "rw", 0600, false, false}, {"rwx", "rwx", 0700, false, false},
        {"x", "x", 0100, false, false},   {"dx", "dx", 0100, true, false},
        {"d", "d", 0, true, false},       {"cwr", "crw", 0600, false, false},
        {"sr", "sr", 0400, false, true},  {"xwrsdcxx", "csdrwx", 0700, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        FileEntry e = withFlags("p", c.flags);
        EXPECT_EQ(getStringifiedFlags(e), c.text);
        EXPECT_EQ(e.FileMode(), c.mode);
        EXPECT_EQ(e.IsDir(), c.dir);
        EXPECT_EQ(e.IsSymlink(), c.symlink);
    }
    // A flag held as false is not set, except that IsDir only asks whether the key is there.
    FileEntry e;
    e.Flags = {{FileFlag::DIRECTORY, false}, {FileFlag::SYMLINK, false}, {FileFlag::READ, false}};
    EXPECT_TRUE(e.IsDir());
    EXPECT_FALSE(e.IsSymlink());
    EXPECT_EQ(e.FileMode(), 0u);
    EXPECT_EQ(getStringifiedFlags(e), "");
}

// The flag set keeps the map behaviour the format describes: present-but-false differs from
// absent, erasing removes both, and equality sees the difference.
TEST(ManifestModel, FlagSetBehavesLikeAMapOfTruthValues) {
    FileFlags flags;
    EXPECT_TRUE(flags.empty());
    EXPECT_FALSE(flags[FileFlag::DIRECTORY]);  // reading through [] adds the flag as false
    EXPECT_TRUE(flags.contains(FileFlag::DIRECTORY));
    EXPECT_FALSE(flags.test(FileFlag::DIRECTORY));
    EXPECT_NE(flags, FileFlags{});
    EXPECT_EQ(flags, (FileFlags{{FileFlag::DIRECTORY, false}}));

    flags[FileFlag::WRITE] = true;
    flags.set(FileFlag::READ);
    EXPECT_TRUE(flags.test(FileFlag::WRITE));
    EXPECT_TRUE(flags.test(FileFlag::READ));
    flags[FileFlag::WRITE] = false;
    EXPECT_FALSE(flags.test(FileFlag::WRITE));
    EXPECT_TRUE(flags.contains(FileFlag::WRITE));

    EXPECT_EQ(flags.erase(FileFlag::READ), 1);
    EXPECT_EQ(flags.erase(FileFlag::READ), 0);
    EXPECT_FALSE(flags.contains(FileFlag::READ));
    EXPECT_EQ(flags, (FileFlags{{FileFlag::DIRECTORY, false}, {FileFlag::WRITE, false}}));

    // Only the six letters of the format are flags; anything else is never stored.
    flags[static_cast<FileFlag>('q')] = true;
    EXPECT_FALSE(flags.contains(static_cast<FileFlag>('q')));
    flags.clear();
    EXPECT_TRUE(flags.empty());
}

// An entry's path, hash and compression algorithm share one block: changing one text keeps the
// others, a text may be set from the entry's own texts, and a copy (of an entry or of a whole
// manifest) owns its texts, so it outlives the original and does not see later changes to it.
TEST(ManifestModel, EntryTextsAreOwnedAndIndependent) {
    struct Case {
        std::string name;
        std::function<void(FileEntry&)> change;
        std::string path, hash, algorithm;
    };
    const Case cases[] = {
        {"path", [](FileEntry& e) { e.setPath("other/path"); }, "other/path", "h=", "zip"},
        {"hash", [](FileEntry& e) { e.setHash(""); }, "dir/file.zip", "", "zip"},
        {"algorithm", [](FileEntry& e) { e.setCompressionAlgorithm("xz"); }, "dir/file.zip",
         "h=", "xz"},
        {"path from own hash", [](FileEntry& e) { e.setPath(e.Hash()); }, "h=", "h=", "zip"},
        {"all from own texts",
         [](FileEntry& e) { e.setTexts(e.CompressionAlgorithm(), e.Path(), e.Hash()); }, "zip",
         "dir/file.zip", "h="},
        {"all empty", [](FileEntry& e) { e.setTexts("", "", ""); }, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileEntry original("dir/file.zip", 7, "h=", {{FileFlag::COMPRESSED, true}}, 9, "zip");
        FileEntry edited = original;
        c.change(edited);
        EXPECT_EQ(edited.Path(), c.path);
        EXPECT_EQ(edited.Hash(), c.hash);
        EXPECT_EQ(edited.CompressionAlgorithm(), c.algorithm);
        EXPECT_EQ(edited.Size, 7);
        EXPECT_EQ(edited.UncompressedSize, 9);
        EXPECT_EQ(original.Path(), "dir/file.zip");
        EXPECT_EQ(original.Hash(), "h=");
        EXPECT_EQ(original.CompressionAlgorithm(), "zip");
        EXPECT_EQ(edited == original,
                  c.path == "dir/file.zip" && c.hash == "h=" && c.algorithm == "zip");
        edited = original;
        EXPECT_EQ(edited, original);
    }

    // Entries and manifests copied out live on after their source is gone.
    std::optional<FileEntry> found;
    Manifest copy;
    {
        Manifest source;
        source.AddFileEntry(FileEntry("a/b", 1, "hash-of-b"));
        found = *source.FindFileEntryByPath("a/b");
        copy = source;
        source.FileEntries[0].setPath("changed");
    }
    EXPECT_EQ(found->Path(), "a/b");
    EXPECT_EQ(found->Hash(), "hash-of-b");
    ASSERT_TRUE(copy.FindFileEntryByPath("a/b"));
    EXPECT_EQ(copy.FindFileEntryByPath("a/b")->Hash(), "hash-of-b");

    // A moved-from entry holds no block any more, and its texts read as empty, not through it.
    for (const bool byAssignment : {false, true}) {
        SCOPED_TRACE(byAssignment ? "move assignment" : "move construction");
        FileEntry source("p", 1, "h", {}, 0, "zip");
        std::optional<FileEntry> target;
        if (byAssignment) {
            target.emplace("other", 2, "other-hash");
            *target = std::move(source);
        } else {
            target.emplace(std::move(source));
        }
        EXPECT_EQ(target->Path(), "p");
        EXPECT_EQ(target->CompressionAlgorithm(), "zip");
        // Reading the moved-from state is the point here.
        // NOLINTBEGIN(bugprone-use-after-move)
        EXPECT_EQ(source.Path(), "");
        EXPECT_EQ(source.Hash(), "");
        EXPECT_EQ(source.CompressionAlgorithm(), "");
        // NOLINTEND(bugprone-use-after-move)
    }
}

TEST(ManifestModel, FindFileEntryByPath) {
    Manifest m;
    m.AddFileEntry(withFlags("a/b.txt", "rw", 1));
    m.AddFileEntry(withFlags("dup", "r", 2));
    m.AddFileEntry(withFlags("dup", "rw", 3));
    m.AddFileEntry(withFlags("Case", "r", 4));

    struct Case {
        std::string query;
        std::int64_t size;  // -1: not found
    };
    const Case cases[] = {
        {"a/b.txt", 1},   {"dup", 2},        {"Case", 4}, {"case", -1},
        {"a\\b.txt", -1}, {"./a/b.txt", -1}, {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto found = m.FindFileEntryByPath(c.query);
        if (c.size < 0) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message(), "No file with path `" + c.query + "` in manifest");
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->Size, c.size);
        }
    }

    // The lookup follows later changes of the list: appends, removals and edits in place.
    m.AddFileEntry(withFlags("late", "r", 5));
    ASSERT_TRUE(m.FindFileEntryByPath("late"));
    EXPECT_EQ(m.FindFileEntryByPath("late")->Size, 5);
    m.FileEntries.erase(m.FileEntries.begin() + 1);
    EXPECT_EQ(m.FindFileEntryByPath("dup")->Size, 3);
    m.FileEntries[0].setPath("renamed");
    EXPECT_FALSE(m.FindFileEntryByPath("a/b.txt"));
    ASSERT_TRUE(m.FindFileEntryByPath("renamed"));
    EXPECT_EQ(m.FindFileEntryByPath("renamed")->Size, 1);

    // A copy answers for its own entries.
    Manifest copy = m;
    copy.FileEntries[0].setPath("only-in-copy");
    EXPECT_TRUE(copy.FindFileEntryByPath("only-in-copy"));
    EXPECT_FALSE(m.FindFileEntryByPath("only-in-copy"));
}

// The engine's lookup takes the last entry of a path, FindFileEntryByPath the first; both over a
// list large enough that paths share slots of the index and it grows several times.
TEST(ManifestModel, FindLastEntryAndFirstOfManyPaths) {
    Manifest m;
    constexpr int COUNT = 5000;
    for (int i = 0; i < COUNT; ++i) m.AddFileEntry(withFlags("d/f" + std::to_string(i), "r", i));
    // Every tenth path again, later, with another size.
    for (int i = 0; i < COUNT; i += 10) {
        m.AddFileEntry(withFlags("d/f" + std::to_string(i), "rw", COUNT + i));
    }
    for (int i = 0; i < COUNT; ++i) {
        const std::string path = "d/f" + std::to_string(i);
        SCOPED_TRACE(path);
        const FileEntry* last = m.FindLastEntry(path);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->Size, i % 10 == 0 ? COUNT + i : i);
        auto first = m.FindFileEntryByPath(path);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->Size, i);
    }
    for (const char* missing : {"", "d/f", "d/f5000", "D/f1", "d/f1 "}) {
        EXPECT_EQ(m.FindLastEntry(missing), nullptr) << missing;
    }

    // Edits in place are still found: the renamed entry, and the other entry of its old path.
    m.FileEntries[COUNT + 1].setPath("renamed");  // the later entry of d/f10
    ASSERT_NE(m.FindLastEntry("renamed"), nullptr);
    EXPECT_EQ(m.FindLastEntry("renamed")->Size, COUNT + 10);
    ASSERT_NE(m.FindLastEntry("d/f10"), nullptr);
    EXPECT_EQ(m.FindLastEntry("d/f10")->Size, 10);
    EXPECT_EQ(Manifest().FindLastEntry("d/f1"), nullptr);
}

// Assigning a whole manifest over one that has already answered a lookup must not leave the
// answer of the old list behind, also when the new list reuses the old storage and length.
TEST(ManifestModel, FindFileEntryByPathAfterAssignment) {
    struct Case {
        std::string name;
        bool move;
    };
    const Case cases[] = {{"copy", false}, {"move", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m;
        m.AddFileEntry(withFlags("a", "r", 1));
        m.AddFileEntry(withFlags("dup", "r", 2));
        ASSERT_EQ(m.FindFileEntryByPath("dup")->Size, 2);

        auto twoDuplicates = [] {
            Manifest other;
            other.FileEntries.reserve(2);
            other.AddFileEntry(withFlags("dup", "r", 3));
            other.AddFileEntry(withFlags("dup", "r", 4));
            return other;
        };
        if (c.move) {
            // The old list is released first, so that the list moved in may be given its
            // address by the allocator.
            m = Manifest();
            Manifest other = twoDuplicates();
            m = std::move(other);
        } else {
            Manifest other = twoDuplicates();
            m = other;
        }
        ASSERT_TRUE(m.FindFileEntryByPath("dup"));
        EXPECT_EQ(m.FindFileEntryByPath("dup")->Size, 3);
        EXPECT_FALSE(m.FindFileEntryByPath("a"));
    }
}

TEST(ManifestModel, PatchSizeSumsEveryEntry) {
    Manifest m;
    EXPECT_EQ(m.PatchSize(), 0);
    std::int64_t expected = 0;
    for (std::int64_t size : {0LL, 1LL, 4096LL, 5000000000LL, -1LL}) {
        m.AddFileEntry(withFlags("f" + std::to_string(size), "rw", size));
        expected += size;
    }
    m.AddFileEntry(withFlags("dir", "d", 0));
    EXPECT_EQ(m.PatchSize(), expected);
}

}  // namespace
}  // namespace manifest
