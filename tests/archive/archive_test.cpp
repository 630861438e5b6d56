/*
 * Tests the two kinds of archive, a zip file and a plain folder, through the interface that
 * NewArchive returns. The fixture writes the same content in both forms before each test, so a
 * test can hold them to the same result or pin down where they differ: counting, errors,
 * extraction and what Close removes. Other tests build their own zips for duplicate names, sort
 * order, names that lead outside the folder and reading from several threads. The ReadAll test
 * needs no archive and uses a reader whose size hint can be wrong.
 */
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "common/archive/archive.hpp"
#include "common/archive/file_archive.hpp"
#include "common/archive/zip_archive.hpp"
#include "common/files/files.hpp"
#include "tests/archive/zip_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;
using testing_support::ZipEntry;

namespace {

// Uses EXPECT throughout because ASSERT needs a function that returns void. A failure returns an
// empty string, so the caller's comparison normally fails as well; for an entry that is meant to
// be empty, only the expectations in here show it.
std::string readEntry(archive::Archive& archive, std::string_view name) {
    auto reader = archive.GetFileReader(name);
    EXPECT_TRUE(reader) << name << ": " << (reader ? "" : reader.error().message());
    if (!reader) return {};
    auto content = archive::ReadAll(**reader);
    EXPECT_TRUE(content);
    EXPECT_TRUE((*reader)->Close());
    return content ? *content : std::string();
}

// The same content as a zip (with one directory entry) and as a folder.
class ArchiveTest : public testing_support::TempDirTest {
protected:
    // Only "data/b.bin" is given an explicit mode, which FileModes reads back. The extraction
    // folder is named but not created, so tests can tell whether the archive made it.
    void SetUp() override {
        zipPath = dir / "patch.zip";
        folderPath = dir / "patch";
        tmpDir = dir / "t123";
        testing_support::writeZip(zipPath, {{"operations", "n:a.txt\n"},
                                            {"data", "", true},
                                            {"a.txt", "alpha"},
                                            {"data/b.bin", "beta", false, S_IFREG | 0750},
                                            {"data/c.txt", "gamma"}});
        writeFile(folderPath / "operations", "n:a.txt\n");
        writeFile(folderPath / "a.txt", "alpha");
        writeFile(folderPath / "data/b.bin", "beta");
        writeFile(folderPath / "data/c.txt", "gamma");
    }

    // All archives opened this way in one test share tmpDir, and closing a zip removes it. A test
    // that extracts from two zips at once needs a second folder, as
    // ZipNamesAreFoundWhateverTheirOrder does.
    archive::ArchivePtr open(const fs::path& path) {
        auto opened = archive::NewArchive(path.string(), tmpDir.string());
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
        return opened ? std::move(*opened) : nullptr;
    }

    fs::path zipPath, folderPath, tmpDir;
};

TEST_F(ArchiveTest, NewArchiveChoosesByWhatThePathIs) {
    auto zip = open(zipPath);
    // dynamic_cast gives null for any other class, so a non-null result proves which kind was
    // chosen.
    EXPECT_NE(dynamic_cast<archive::ZipArchive*>(zip.get()), nullptr);
    auto folder = open(folderPath);
    EXPECT_NE(dynamic_cast<archive::FileArchive*>(folder.get()), nullptr);

    // No test of the extension: a zip under another name is still a zip.
    fs::copy_file(zipPath, dir / "patch.bin");
    auto renamed = open(dir / "patch.bin");
    EXPECT_NE(dynamic_cast<archive::ZipArchive*>(renamed.get()), nullptr);
}

// A missing file must be recognisable by its error code, so that callers can tell it from a
// damaged one. For a file that is not a zip, only the presence of a message is required, not its
// wording.
TEST_F(ArchiveTest, NewArchiveFailsForMissingOrInvalidFiles) {
    auto missing = archive::NewArchive((dir / "missing.zip").string(), tmpDir.string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(files::isNotExist(missing.error()));

    writeFile(dir / "not.zip", "this is not a zip file at all");
    auto invalid = archive::NewArchive((dir / "not.zip").string(), tmpDir.string());
    ASSERT_FALSE(invalid);
    EXPECT_FALSE(invalid.error().message().empty());
}

TEST_F(ArchiveTest, CountIncludesDirectoryEntriesOnlyInZips) {
    auto zip = open(zipPath);
    auto folder = open(folderPath);
    // The five are "operations", "data", "a.txt", "data/b.bin" and "data/c.txt". The folder gives
    // four because its "data" directory is not counted.
    EXPECT_EQ(zip->Count(), 5);
    EXPECT_EQ(folder->Count(), 4);
}

TEST_F(ArchiveTest, BothKindsReadTheSameEntries) {
    for (const auto& path : {zipPath, folderPath}) {
        auto archive = open(path);
        EXPECT_EQ(readEntry(*archive, "a.txt"), "alpha") << path;
        EXPECT_EQ(readEntry(*archive, "data/b.bin"), "beta") << path;
        auto ops = archive->GetOperationsReader();
        ASSERT_TRUE(ops);
        EXPECT_EQ(archive::ReadAll(**ops), "n:a.txt\n");
    }
}

TEST_F(ArchiveTest, ZipNamesMatchExactly) {
    auto zip = open(zipPath);
    // Each name is close to a stored one but differs in case, separator or a leading slash. All
    // three ways of asking must refuse it, which rules out a lookup that normalises names in one
    // place only. The message repeats the name exactly as it was asked for.
    for (const char* name : {"A.txt", "data\\b.bin", "data/B.bin", "/a.txt", "missing"}) {
        auto reader = zip->GetFileReader(name);
        ASSERT_FALSE(reader) << name;
        EXPECT_EQ(reader.error().message(), std::string("not found in archive ") + name);
        EXPECT_FALSE(zip->GetFileMode(name));
        auto extracted = zip->ExtractFile(name);
        ASSERT_FALSE(extracted) << name;
        EXPECT_EQ(extracted.error().message(), std::string("not found in archive ") + name);
    }
}

// The two kinds report the same lack differently: the zip names the entry it looked for, while the
// folder passes on the file system's "does not exist".
TEST_F(ArchiveTest, MissingOperationsFile) {
    testing_support::writeZip(dir / "empty.zip", {{"a.txt", "alpha"}});
    auto zip = open(dir / "empty.zip");
    auto fromZip = zip->GetOperationsReader();
    ASSERT_FALSE(fromZip);
    EXPECT_EQ(fromZip.error().message(), "not found in archive operations");

    fs::remove(folderPath / "operations");
    auto folder = open(folderPath);
    auto fromFolder = folder->GetOperationsReader();
    ASSERT_FALSE(fromFolder);
    EXPECT_TRUE(files::isNotExist(fromFolder.error()));
}

TEST_F(ArchiveTest, ZipExtractFileCreatesParentsPrivately) {
    auto zip = open(zipPath);
    auto extracted = zip->ExtractFile("data/b.bin");
    ASSERT_TRUE(extracted) << extracted.error().message();
    EXPECT_EQ(fs::path(*extracted), tmpDir / "data/b.bin");
    EXPECT_EQ(readFile(*extracted), "beta");
    // The entry is stored with mode 0750, yet the extracted copy is 0600: the stored mode is not
    // applied to the temporary file. The parent folder created on the way is 0700, so other users
    // cannot reach into it.
    EXPECT_EQ(fs::status(*extracted).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(tmpDir / "data").permissions(), fs::perms(0700));

    // Extracting again overwrites the earlier copy.
    writeFile(*extracted, "changed on disk");
    ASSERT_TRUE(zip->ExtractFile("data/b.bin"));
    EXPECT_EQ(readFile(*extracted), "beta");
}

// Entry names are UTF-8: one outside ASCII is read and extracted under the same name, from a zip
// and from a folder.
TEST_F(ArchiveTest, NamesOutsideAsciiKeepTheirCharacters) {
    const std::string name = "caf\u00e9/\u65e5\u672c.txt";
    // The u8 literals make fs::path read the bytes as UTF-8 whatever the platform's narrow
    // encoding is. The zip entry uses the plain string, where the accented letter takes the two
    // bytes C3 A9.
    const fs::path onDisk = fs::path(u8"caf\u00e9") / fs::path(u8"\u65e5\u672c.txt");
    testing_support::writeZip(zipPath, {{"operations", "n:x\n"}, {name, "accented"}});
    writeFile(folderPath / onDisk, "accented");

    auto zip = open(zipPath);
    EXPECT_EQ(readEntry(*zip, name), "accented");
    auto extracted = zip->ExtractFile(name);
    ASSERT_TRUE(extracted) << extracted.error().message();
    // The extracted path is returned as UTF-8 text, so it is converted back to a path before it is
    // compared.
    EXPECT_EQ(files::FromUtf8(*extracted), tmpDir / onDisk);
    EXPECT_EQ(readFile(tmpDir / onDisk), "accented");

    auto folder = open(folderPath);
    EXPECT_EQ(readEntry(*folder, name), "accented");
    auto inFolder = folder->ExtractFile(name);
    ASSERT_TRUE(inFolder) << inFolder.error().message();
    EXPECT_EQ(files::FromUtf8(*inFolder), folderPath / onDisk);
}

TEST_F(ArchiveTest, FolderExtractFileIsTheFolderPath) {
    auto folder = open(folderPath);
    // Comparing the result with a string also demands success, since an error never equals a
    // value. The path leads into the source folder itself; nothing is copied.
    EXPECT_EQ(folder->ExtractFile("data/c.txt"), (folderPath / "data" / "c.txt").string());
    // A missing file is no error; the caller finds out when it uses the path.
    EXPECT_EQ(folder->ExtractFile("nothing.here"), (folderPath / "nothing.here").string());
    EXPECT_EQ(folder->ExtractAll(), folderPath.string());
}

// Close must delete the extraction folder with everything in it, but leave the zip alone.
TEST_F(ArchiveTest, ZipExtractAllAndCloseRemovesTheFolder) {
    auto zip = open(zipPath);
    EXPECT_EQ(zip->ExtractAll(), tmpDir.string());
    EXPECT_EQ(readFile(tmpDir / "a.txt"), "alpha");
    EXPECT_EQ(readFile(tmpDir / "data/c.txt"), "gamma");
    EXPECT_TRUE(fs::is_directory(tmpDir / "data"));
    ASSERT_TRUE(zip->Close());
    EXPECT_FALSE(fs::exists(tmpDir));
    EXPECT_TRUE(fs::exists(zipPath));
}

// For a folder, the extracted files are the archive's own files, so a Close that cleaned up as the
// zip's does would destroy the source.
TEST_F(ArchiveTest, FolderCloseKeepsEverything) {
    auto folder = open(folderPath);
    EXPECT_TRUE(folder->Close());
    EXPECT_EQ(readFile(folderPath / "a.txt"), "alpha");
}

TEST_F(ArchiveTest, FileModes) {
    auto zip = open(zipPath);
    // The mode includes the file type bits, so 0750 alone would not be equal. A directory entry is
    // looked up with its trailing slash.
    EXPECT_EQ(zip->GetFileMode("data/b.bin"), static_cast<std::uint32_t>(S_IFREG | 0750));
    auto dirMode = zip->GetFileMode("data/");
    ASSERT_TRUE(dirMode);
    EXPECT_TRUE(S_ISDIR(*dirMode));

    // A folder's modes come from the disk and would otherwise depend on the umask, so the test
    // sets one first.
    fs::permissions(folderPath / "data/b.bin", fs::perms(0640));
    auto folder = open(folderPath);
    EXPECT_EQ(folder->GetFileMode("data/b.bin"), static_cast<std::uint32_t>(S_IFREG | 0640));
    EXPECT_FALSE(folder->GetFileMode("missing"));
}

TEST_F(ArchiveTest, DuplicateZipNamesUseTheFirstEntry) {
    // libzip refuses to write two entries of one name, so the second name is patched afterwards;
    // names are stored raw, and only the content is covered by a checksum.
    const fs::path path = dir / "dup.zip";
    // Both names have four characters, so one can overwrite the other without moving any offset
    // stored in the zip.
    testing_support::writeZip(path, {{"operations", ""}, {"dupA", "first"}, {"dupB", "second"}});
    std::string bytes = readFile(path);
    // A zip stores each name twice, in the entry's local header and in the central directory. The
    // loop replaces every occurrence, since changing only one would leave the two at odds.
    for (auto at = bytes.find("dupB"); at != std::string::npos; at = bytes.find("dupB", at)) {
        bytes.replace(at, 4, "dupA");
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    auto zip = open(path);
    // Both entries called "dupA" still count, next to "operations"; only lookup by name settles on
    // the first.
    EXPECT_EQ(zip->Count(), 3);
    EXPECT_EQ(readEntry(*zip, "dupA"), "first");
    auto extracted = zip->ExtractFile("dupA");
    ASSERT_TRUE(extracted);
    EXPECT_EQ(readFile(*extracted), "first");
}

// Names that sort around each other (prefixes, letter case, a folder and its files), stored out
// of their order: each is found with its own content; ExtractAll extracts every entry, and after
// Close the count stays while nothing can be extracted.
TEST_F(ArchiveTest, ZipNamesAreFoundWhateverTheirOrder) {
    // By byte value the order is A, a, a.b, a/b, a/b/c, ab, b, operations, z/a, because "." comes
    // before "/" and "/" before the letters. The list is written in another order, and each entry
    // has its own content, so a lookup that lands on a neighbour shows up.
    const std::vector<ZipEntry> entries = {
        {"operations", ""}, {"b", "b"},     {"a/b", "a/b"}, {"ab", "ab"},     {"a", "a"},
        {"A", "A"},         {"a.b", "ab."}, {"z/a", "z/a"}, {"a/b/c", "abc"},
    };
    const fs::path path = dir / "unsorted.zip";
    testing_support::writeZip(path, entries);
    auto zip = open(path);
    EXPECT_EQ(zip->Count(), static_cast<std::int64_t>(entries.size()));
    for (const ZipEntry& entry : entries) EXPECT_EQ(readEntry(*zip, entry.name), entry.content);
    // None of these is stored, but each lies next to or inside a stored name: "aa" would sort
    // between "a/b/c" and "ab", and "z" is only the folder part of "z/a". A match on a prefix or
    // on the nearest name would wrongly succeed.
    for (const char* missing : {"", "a/", "B", "aa", "z", "a/b/c/"}) {
        EXPECT_FALSE(zip->GetFileReader(missing)) << missing;
    }
    // "a" is a file and a folder at once in the first zip, so ExtractAll gets one that fits on
    // disk.
    const fs::path other = dir / "extractable.zip";
    testing_support::writeZip(other, {{"operations", ""}, {"z/b", "2"}, {"y", "1"}, {"z/a", "3"}});
    auto extractable = archive::NewArchive(other.string(), (dir / "t9").string());
    ASSERT_TRUE(extractable);
    ASSERT_TRUE((*extractable)->ExtractAll());
    EXPECT_EQ(readFile(dir / "t9" / "y"), "1");
    EXPECT_EQ(readFile(dir / "t9" / "z/a"), "3");
    EXPECT_EQ(readFile(dir / "t9" / "z/b"), "2");
    ASSERT_TRUE((*extractable)->Close());
    // Closing the other archive must not affect this one, and the count must survive its own Close
    // as well.
    EXPECT_EQ(zip->Count(), static_cast<std::int64_t>(entries.size()));
    ASSERT_TRUE(zip->Close());
    EXPECT_EQ(zip->Count(), static_cast<std::int64_t>(entries.size()));
    EXPECT_FALSE(zip->ExtractAll());
}

TEST_F(ArchiveTest, EntryNamesLeavingTheFolderAreRefused) {
    const fs::path path = dir / "evil.zip";
    // The extraction folder is dir/t123, so "../escaped.txt" would land in dir, which is where the
    // test looks for it afterwards.
    testing_support::writeZip(path,
                              {{"operations", ""}, {"../escaped.txt", "x"}, {"/abs.txt", "y"}});
    auto zip = open(path);
    for (const char* name : {"../escaped.txt", "/abs.txt"}) {
        auto extracted = zip->ExtractFile(name);
        ASSERT_FALSE(extracted) << name;
    }
    // One refused name fails the whole extraction; it is not skipped quietly.
    EXPECT_FALSE(zip->ExtractAll());
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));

    // This file really exists next to the archive folder, so "../secret.txt" would open if the
    // name were simply joined. The refusal therefore comes from the name and not from a missing
    // file.
    writeFile(dir / "secret.txt", "secret");
    auto folder = open(folderPath);
    EXPECT_FALSE(folder->GetFileReader("../secret.txt"));
    EXPECT_FALSE(folder->ExtractFile("../secret.txt"));
    EXPECT_FALSE(folder->GetFileMode("../secret.txt"));
}

TEST_F(ArchiveTest, ZipEntriesCanBeReadFromSeveralThreads) {
    std::vector<ZipEntry> entries{{"operations", ""}};
    for (int i = 0; i < 8; ++i) {
        std::string content;
        // The start value differs for each entry, so mixed-up streams cannot compare equal. Entry
        // f0 holds the numbers 0 to 19999, which is 88890 characters and takes at least 89 reads
        // of 1000 bytes, enough for the threads to overlap.
        for (int j = 0; j < 20000; ++j) content += std::to_string(i * 31 + j);
        entries.push_back({"f" + std::to_string(i), content});
    }
    const fs::path path = dir / "many.zip";
    testing_support::writeZip(path, entries);
    auto zip = open(path);

    // Sized before the threads start, so each one appends to its own string and the vector never
    // reallocates under them.
    std::vector<std::string> results(entries.size());
    std::vector<archive::ReaderPtr> readers;
    // Starts at 1 to leave out "operations", so readers[i] belongs to entries[i + 1] and results[i
    // + 1]. The streams are opened on one thread; only the reading runs in parallel.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        auto reader = zip->GetFileReader(entries[i].name);
        ASSERT_TRUE(reader);
        readers.push_back(std::move(*reader));
    }
    {
        // jthread joins when it is destroyed, so the end of this block guarantees that all reading
        // is finished before the results are compared.
        std::vector<std::jthread> threads;
        threads.reserve(readers.size());
        for (std::size_t i = 0; i < readers.size(); ++i) {
            // The index is captured by value, because the loop changes its own while the thread
            // runs.
            threads.emplace_back([&, i] {
                std::array<char, 1000> buffer{};
                for (;;) {
                    auto n = readers[i]->Read(buffer.data(), buffer.size());
                    // A read error ends the loop just as the end of the stream does; the
                    // comparison afterwards then finds the content too short.
                    if (!n || *n == 0) break;
                    results[i + 1].append(buffer.data(), *n);
                }
            });
        }
    }
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(results[i], entries[i].content) << i;
    // The streams are released before Close here; the next test covers the opposite order.
    readers.clear();
    EXPECT_TRUE(zip->Close());
}

TEST_F(ArchiveTest, CloseWithAStreamStillOpenLeavesTheStreamUsable) {
    auto zip = open(zipPath);
    auto reader = zip->GetFileReader("a.txt");
    ASSERT_TRUE(reader);
    // Extracting first makes sure that tmpDir exists, so its absence after Close shows that Close
    // removed it.
    ASSERT_TRUE(zip->ExtractFile("a.txt"));
    EXPECT_TRUE(zip->Close());
    EXPECT_FALSE(fs::exists(tmpDir));
    // The stream was opened before Close and must still deliver everything, while asking the
    // closed archive for a new one must fail.
    EXPECT_EQ(archive::ReadAll(**reader), "alpha");
    EXPECT_FALSE(zip->GetFileReader("a.txt"));
    // Nothing is extracted any more, so the removed folder does not come back.
    for (const char* name : {"a.txt", "data/b.bin"}) EXPECT_FALSE(zip->ExtractFile(name)) << name;
    EXPECT_FALSE(zip->ExtractAll());
    EXPECT_FALSE(fs::exists(tmpDir));
}

// A stream that claims a size of its own choosing.
class HintingReader final : public archive::Reader {
public:
    HintingReader(std::string content, std::optional<std::uint64_t> hint)
        : content_(std::move(content)), hint_(hint) {}
    core::Result<std::size_t> Read(void* buffer, std::size_t size) override {
        // Gives at most what is left, so the call after the last byte returns 0, which marks the
        // end. The hint plays no part in it.
        const std::size_t n = std::min(size, content_.size() - at_);
        std::memcpy(buffer, content_.data() + at_, n);
        at_ += n;
        return n;
    }
    core::Status Close() override { return {}; }
    std::optional<std::uint64_t> SizeHint() const override { return hint_; }

private:
    std::string content_;
    std::optional<std::uint64_t> hint_;
    std::size_t at_ = 0;
};

TEST(ReadAll, ReadsToTheEndWhateverTheSizeHintSays) {
    const std::string content(200000, 'r');
    // Covers no hint, the exact size, one far too small, one three times too large, and 2^60
    // bytes, which no machine could allocate. The hint may guide how much ReadAll reserves but
    // must neither cut the content short nor be allocated blindly.
    const std::optional<std::uint64_t> hints[] = {std::nullopt, content.size(), 10,
                                                  content.size() * 3, std::uint64_t{1} << 60};
    for (const auto& hint : hints) {
        HintingReader reader(content, hint);
        auto read = archive::ReadAll(reader);
        ASSERT_TRUE(read) << (hint ? *hint : 0);
        EXPECT_EQ(*read, content) << (hint ? *hint : 0);
    }
}

TEST_F(ArchiveTest, EntryStreamsHintTheirSize) {
    for (const fs::path& path : {zipPath, folderPath}) {
        auto opened = open(path);
        auto reader = opened->GetFileReader("data/b.bin");
        ASSERT_TRUE(reader) << path;
        // The hint is an optional, so equality also requires that there is one. For "beta" both
        // kinds must say 4.
        EXPECT_EQ((*reader)->SizeHint(), archive::ReadAll(**reader)->size()) << path;
        EXPECT_TRUE(opened->Close());
    }
}

}  // namespace
