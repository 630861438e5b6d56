// Reading a zip's directory from its end alone, as a ranged fetch does: the spans found for some
// entries are enough for the zip reader to read them from an otherwise empty copy, and damaged or
// hostile end records and directories fail with an error that names what is wrong.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/archive/archive.hpp"
#include "common/archive/zip_directory.hpp"
#include "tests/archive/zip_bytes.hpp"
#include "tests/archive/zip_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;

using testing_support::getLE;
using testing_support::putLE;
using testing_support::zip64Of;

// Gives the tests one real archive, written to the temporary directory and returned as bytes, plus
// shorthands that run the lookup on a whole zip held in memory. The damage tests edit those bytes;
// the file on disk stays as written.
class ZipDirectory : public testing_support::TempDirTest {
protected:
    // Entries of different sizes, so that a misplaced span reads the wrong bytes.
    std::string makeZip() {
        // The order matters: tests index the listing by position and rely on which entries are
        // neighbours. The entries are operations, a, b, c, d.
        std::vector<testing_support::ZipEntry> entries{{"operations", "n:a\nn:b\nn:c\nn:d\n"}};
        for (const char* name : {"a", "b", "c", "d"}) {
            std::string content;
            for (int i = 0; i < 3000; ++i) content += std::string(name) + std::to_string(i * 7919);
            entries.emplace_back(name, content);
        }
        testing_support::writeZip(dir / "patch.zip", entries);
        return readFile(dir / "patch.zip");
    }

    // Passes the whole file as its own tail, hence the tail offset 0; offsets found in the result
    // can then index the string directly.
    static core::Result<archive::ZipDirectoryPlace> place(const std::string& zip) {
        return archive::FindZipDirectory(zip, 0, static_cast<std::int64_t>(zip.size()));
    }
    static core::Result<std::vector<archive::ZipDirectoryEntry>> entries(const std::string& zip) {
        auto found = place(zip);
        if (!found) return std::unexpected(found.error());
        return archive::ReadZipDirectory(zip.substr(static_cast<std::size_t>(found->offset),
                                                    static_cast<std::size_t>(found->size)),
                                         *found);
    }
};

TEST_F(ZipDirectory, SpansOfSomeEntriesAreEnoughToReadThemFromAnEmptyCopy) {
    const std::string zip = makeZip();
    auto found = place(zip);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->entries, 5);
    auto listed = entries(zip);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 5u);
    EXPECT_EQ((*listed)[0].name, "operations");

    // The names are out of file order and one does not exist, yet the call succeeds and the first
    // span is that of the first entry in the file. An unknown name simply yields no span.
    auto spans = archive::EntrySpans(*listed, {"d", "operations", "missing", "b"}, *found, 0);
    ASSERT_TRUE(spans) << spans.error().message();
    ASSERT_EQ(spans->size(), 3u);  // operations, b, d: none of them neighbours
    EXPECT_EQ((*spans)[0].offset, 0);

    // Zeros everywhere but the end of the file (from the directory on) and the spans.
    std::string copy(zip.size(), '\0');
    // Everything from the directory's start to the end of the file is copied, because the zip
    // reader needs both the directory and the end record to open the copy.
    const auto from = static_cast<std::size_t>(found->offset);
    copy.replace(from, zip.size() - from, zip, from);
    for (const auto& span : *spans) {
        const auto at = static_cast<std::size_t>(span.offset);
        const auto length = static_cast<std::size_t>(span.length);
        copy.replace(at, length, zip, at, length);
    }
    { std::ofstream(dir / "copy.zip", std::ios::binary) << copy; }
    auto archive = archive::NewArchive((dir / "copy.zip").string(), (dir / "x").string());
    ASSERT_TRUE(archive) << archive.error().message();
    auto original = archive::NewArchive((dir / "patch.zip").string(), (dir / "y").string());
    ASSERT_TRUE(original);
    for (const char* name : {"operations", "b", "d"}) {
        auto reader = (*archive)->GetFileReader(name);
        ASSERT_TRUE(reader) << name;
        auto wanted = (*original)->GetFileReader(name);
        ASSERT_TRUE(wanted);
        // A failed read from the copy becomes "?" and shows up as a mismatch, while a failed read
        // from the original throws, since then there is nothing to compare with.
        EXPECT_EQ(archive::ReadAll(**reader).value_or("?"), archive::ReadAll(**wanted).value())
            << name;
    }
    // An entry whose bytes were not fetched does not read as its content.
    auto unfetched = (*archive)->GetFileReader("c");
    // Opening c may already fail on its zeroed local header, or only reading it may; both are
    // accepted, but its content must not come back.
    if (unfetched) {
        EXPECT_FALSE(archive::ReadAll(**unfetched));
    }
    (void)(*archive)->Close();
    (void)(*original)->Close();
}

TEST_F(ZipDirectory, NeighbouringSpansAreJoined) {
    const std::string zip = makeZip();
    auto found = place(zip);
    auto listed = entries(zip);
    ASSERT_TRUE(found && listed);
    auto apart = archive::EntrySpans(*listed, {"a", "b", "d"}, *found, 0);
    ASSERT_TRUE(apart);
    EXPECT_EQ(apart->size(), 2u);  // a and b touch
    // The last argument is the gap that may be bridged. Only c lies between b and d, at most 27000
    // bytes before compression (3000 pieces of up to 9 characters), far below 1 << 20, so the two
    // spans become one.
    auto joined = archive::EntrySpans(*listed, {"a", "b", "d"}, *found, 1 << 20);
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->size(), 1u);
    EXPECT_EQ((*joined)[0].offset, (*listed)[1].localHeaderOffset);
    // d is the last entry, so the joined span has to end exactly where the directory begins.
    EXPECT_EQ((*joined)[0].offset + (*joined)[0].length, found->offset);
}

// A zip64 end record that a locator points to gives the directory's place.
TEST_F(ZipDirectory, Zip64EndRecordIsFollowed) {
    const std::string zip = makeZip();
    const std::size_t end = zip.size() - 22;
    auto found = place(zip64Of(zip));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->offset, static_cast<std::int64_t>(getLE(zip, end + 16, 4)));
    EXPECT_EQ(found->size, static_cast<std::int64_t>(getLE(zip, end + 12, 4)));
    EXPECT_EQ(found->entries, static_cast<std::int64_t>(getLE(zip, end + 10, 2)));
}

TEST_F(ZipDirectory, HostileEndsAndDirectoriesFailClearly) {
    const std::string zip = makeZip();
    const std::size_t end = zip.size() - 22;
    const std::size_t directory = getLE(zip, end + 16, 4);
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* error;
    };
    const std::vector<Case> cases{
        {"no end record", [](std::string& z) { z.assign(z.size(), 'x'); }, "no zip end record"},
        {"directory beyond the file", [&](std::string& z) { putLE(z, end + 16, 0xfffffff0, 4); },
         "lies outside the file"},
        {"directory larger than allowed",
         [&](std::string& z) { putLE(z, end + 12, 0xfffffff0, 4); },
         "larger than the 134217728 bytes allowed"},
        {"more entries than the directory holds",
         [&](std::string& z) { putLE(z, end + 10, 60000, 2); },
         "entries in a central directory of"},
        {"entries counted on other disks", [&](std::string& z) { putLE(z, end + 8, 4, 2); },
         "counts entries on other disks"},
        {"zip64 counts without a locator", [&](std::string& z) { putLE(z, end + 10, 0xffff, 2); },
         "no locator"},
        {"zip64 locator naming another disk",
         [&](std::string& z) {
             z = zip64Of(z);
             putLE(z, z.size() - 22 - 20 + 4, 1, 4);
         },
         "spans several disks"},
        {"zip64 entries counted on other disks",
         [&](std::string& z) {
             z = zip64Of(z);
             putLE(z, z.size() - 22 - 20 - 56 + 24, 4, 8);
         },
         "counts entries on other disks"},
        {"zip64 locator pointing outside",
         [&](std::string& z) {
             std::string locator(20, '\0');
             putLE(locator, 0, 0x07064b50, 4);
             putLE(locator, 8, 0xfffffffffffffff0ull, 8);
             z.insert(end, locator);
         },
         "zip64 end record at"},
        {"entry header beyond the directory",
         [&](std::string& z) { putLE(z, directory + 42, 0x7ffffff0, 4); }, "lies outside the file"},
        {"entry name running past the directory",
         [&](std::string& z) { putLE(z, directory + 28, 0xfff0, 2); },
         "more than the 32768 allowed"},
        {"entry name running past the directory end",
         [&](std::string& z) { putLE(z, directory + 28, 30000, 2); }, "runs past the directory"},
        {"damaged entry signature", [&](std::string& z) { z[directory] = 'Z'; }, "is damaged"},
        {"entry larger than its room", [&](std::string& z) { putLE(z, directory + 20, 500, 4); },
         "does not fit before the next"},
    };
    for (const Case& c : cases) {
        std::string damaged = zip;
        c.damage(damaged);
        core::Status result;
        auto found = place(damaged);
        if (!found) {
            result = std::unexpected(found.error());
        } else {
            auto listed = archive::ReadZipDirectory(
                std::string_view(damaged).substr(static_cast<std::size_t>(found->offset),
                                                 static_cast<std::size_t>(found->size)),
                *found);
            if (!listed) {
                result = std::unexpected(listed.error());
            } else if (auto spans = archive::EntrySpans(*listed, {"operations", "a"}, *found, 0);
                       !spans) {
                result = std::unexpected(spans.error());
            }
        }
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().message().find(c.error), std::string::npos)
            << c.name << ": " << result.error().message();
    }
}

TEST_F(ZipDirectory, TailMustBeTheEndOfTheFile) {
    const std::string zip = makeZip();
    // A tail of the full file size starting at offset 1 would end one byte past the file, so it
    // cannot be its end.
    EXPECT_FALSE(archive::FindZipDirectory(zip, 1, static_cast<std::int64_t>(zip.size())));
    // Here the offsets agree, but five bytes cannot hold a 22-byte end record.
    EXPECT_FALSE(archive::FindZipDirectory("short", 0, 5));
}

}  // namespace
