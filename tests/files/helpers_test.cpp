/*
 * Runs the file helpers against real files and folders: long paths, creating and inspecting
 * folders, linking or copying, moving, and joining a relative path to a base it must not leave.
 * Tests that touch the disk share a fixture with a temporary folder and compare inode numbers to
 * tell a hard link from a copy. The switch that turns hard links off is shared by the whole
 * process, so the fixture resets it after each test. Tests that need a second volume are skipped
 * where there is none.
 */
#include <thread>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <vector>

#include <gtest/gtest.h>

#include "common/files/files.hpp"
#include "common/files/modes.hpp"
#include "tests/files/symlink.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

class FilesHelpers : public testing_support::TempDirTest {
protected:
    // Without this, a test that turned hard links off would make later ones copy, and those that
    // expect a shared inode would fail.
    void TearDown() override { files::SetDisableHardLink(false); }

    // Lstat reports on the name itself and does not follow a link. On failure the result is 0, but
    // the test is already marked as failed, so two zeros cannot pass as a match.
    std::uint64_t inode(const fs::path& path) {
        auto info = files::Lstat(path);
        EXPECT_TRUE(info) << path;
        return info ? info->inode : 0;
    }
};

TEST(FilesLongPath, WindowsForms) {
    struct Case {
        std::string path;
        std::string absolute;
        std::string expected;
    };
    // The function works on text alone, so the Windows rules are tested on every platform. Where
    // the absolute form is empty, the answer must come from the path itself: a network path swaps
    // its two leading backslashes for the UNC prefix, and a path that is already long stays as it
    // is.
    const Case cases[] = {
        {"C:\\games\\app", "C:\\games\\app", "\\\\?\\C:\\games\\app"},
        {"\\\\server\\share\\dir", "", "\\\\?\\UNC\\server\\share\\dir"},
        {"\\\\?\\C:\\already\\long", "", "\\\\?\\C:\\already\\long"},
        {"\\\\?\\UNC\\server\\share", "", "\\\\?\\UNC\\server\\share"},
        {"rel\\file.bin", "C:\\work\\rel\\file.bin", "\\\\?\\C:\\work\\rel\\file.bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files::windowsLongPath(c.path, c.absolute), c.expected) << c.path;
    }
}

#ifdef _WIN32
// Windows does not tidy paths with the long prefix, so dots, doubled separators and forward
// slashes must be resolved beforehand: "a/./b/../c" becomes "a\c".
TEST(FilesLongPath, IsTheLongFormHere) {
    auto rel = files::GetLongPath("a/./b/../c");
    ASSERT_TRUE(rel);
    EXPECT_EQ(*rel, "\\\\?\\" + (fs::current_path() / "a\\c").string());
    auto abs = files::GetLongPath("C:/x//y/");
    ASSERT_TRUE(abs);
    EXPECT_EQ(*abs, "\\\\?\\C:\\x\\y");
    auto network = files::GetLongPath("\\\\server\\share");
    ASSERT_TRUE(network);
    EXPECT_EQ(*network, "\\\\?\\UNC\\server\\share");
}

// Paths far beyond the classic limit of 260 characters work in every wrapper.
TEST_F(FilesHelpers, LongPathsWork) {
    fs::path deep = dir.path();
    // Six names of 60 characters with their separators add 366 characters to the folder's own
    // path, while each single name stays within the usual limit of 255.
    for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
    ASSERT_GT(deep.string().size(), 360u);
    ASSERT_TRUE(files::CreateDirectory(deep, false));
    ASSERT_TRUE(files::WriteFile(deep / "f.txt", "long"));
    EXPECT_EQ(files::ReadFile(deep / "f.txt").value_or(""), "long");
    ASSERT_TRUE(files::LinkOrCopyFile(deep / "f.txt", deep / "g.txt"));
    ASSERT_TRUE(files::MoveFile(deep / "g.txt", deep / "h.txt"));
    // Two files remain, "f.txt" and "h.txt", because "g.txt" was moved and not copied.
    EXPECT_EQ(files::CountFiles(dir.path()).value_or(-1), 2);
    EXPECT_TRUE(files::Exists(deep / "h.txt").value_or(false));
    EXPECT_TRUE(files::Remove(deep / "h.txt"));
    // RemoveAll takes read-only files along, deep down too.
    ASSERT_TRUE(files::WriteFile(deep / "read-only.txt", "r", 0444));
    EXPECT_TRUE(files::RemoveAll(dir / std::string(60, 'a')));
    EXPECT_FALSE(files::Exists(deep).value_or(true));
}
#else
TEST(FilesLongPath, IsTheAbsolutePathHere) {
    auto rel = files::GetLongPath("a/./b/../c");
    ASSERT_TRUE(rel);
    EXPECT_EQ(*rel, (fs::current_path() / "a/c").string());
    auto abs = files::GetLongPath("/x//y/");
    ASSERT_TRUE(abs);
    EXPECT_EQ(*abs, "/x/y");
}
#endif

TEST_F(FilesHelpers, CreateDirectoryCases) {
    fs::create_directory(dir / "existing");
    writeFile(dir / "file", "x");
    struct Case {
        std::string name;
        bool ignoreExists;
        std::string error;  // "" for success; "{}" stands for the path
    };
    // ignoreExists forgives only an existing directory. A plain file of that name is an error with
    // either setting.
    const Case cases[] = {
        {"existing", true, ""},
        {"existing", false, "{} exists"},
        {"file", true, "{} is not a directory"},
        {"file", false, "{} is not a directory"},
        {"new/several/levels", false, ""},
    };
    for (const auto& c : cases) {
        fs::path path = dir / c.name;
        auto made = files::CreateDirectory(path, c.ignoreExists);
        if (c.error.empty()) {
            EXPECT_TRUE(made) << c.name << ": " << made.error().message();
            EXPECT_TRUE(fs::is_directory(path)) << c.name;
        } else {
            ASSERT_FALSE(made) << c.name;
            // The pattern comes from the table, so fmt::runtime is needed to skip the compile-time
            // check of format strings.
            EXPECT_EQ(made.error().message(), fmt::format(fmt::runtime(c.error), path.string()))
                << c.name;
        }
    }
#ifndef _WIN32
    // The process umask applies to new folders as usual: with a umask of 022 the result is 0755.
    EXPECT_EQ(fs::status(dir / "new/several/levels").permissions(),
              fs::perms(0777 & ~files::ProcessUmask()));
#endif
}

// All threads build the same three levels at once, so each call must accept a level that another
// thread made a moment earlier.
TEST_F(FilesHelpers, CreateDirectoryFromManyThreadsAtOnce) {
    std::vector<std::jthread> threads;
    threads.reserve(8);
    // Each thread writes only its own element, so no lock is needed. A vector of bool would pack
    // several flags into one byte and make these writes a data race.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back(
            [&, i] { ok[i] = files::CreateDirectory(dir / "x/y/z", true) ? 1 : 0; });
    }
    // Destroying a jthread joins it, so all results are in place before they are read.
    threads.clear();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 1) << i;
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
}

TEST_F(FilesHelpers, ExistsAndIsDirectory) {
    writeFile(dir / "file", "x");
    SYMLINK_OR_SKIP("nowhere", dir / "dangling");
    struct Case {
        std::string name;
        bool exists;
        bool isDir;
    };
    // Both checks follow links, so a link to nothing counts as missing. The empty name stands for
    // the temporary folder itself.
    const Case cases[] = {
        {"missing", false, false},
        {"file", true, false},
        {"dangling", false, false},
        {"", true, true},
    };
    for (const auto& c : cases) {
        auto exists = files::Exists(dir / c.name);
        auto isDir = files::IsDirectory(dir / c.name);
        ASSERT_TRUE(exists) << c.name;
        ASSERT_TRUE(isDir) << c.name;
        EXPECT_EQ(*exists, c.exists) << c.name;
        EXPECT_EQ(*isDir, c.isDir) << c.name;
    }
    EXPECT_FALSE(files::Exists(dir / "file/below"));  // not a directory: an error, not "missing"
}

TEST_F(FilesHelpers, IsEmpty) {
    fs::create_directory(dir / "empty");
    fs::create_directories(dir / "holder/sub");
    writeFile(dir / "file", "x");

    auto empty = files::IsEmpty(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(*empty);
    auto holder = files::IsEmpty(dir / "holder");
    ASSERT_TRUE(holder);
    EXPECT_FALSE(*holder);
    // This tests the result and not the value in it: asking about a plain file is an error, not
    // the answer "not empty".
    EXPECT_FALSE(files::IsEmpty(dir / "file"));
    auto missing = files::IsEmpty(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(files::isNotExist(missing.error()));
}

TEST_F(FilesHelpers, CountFiles) {
    writeFile(dir / "t/a", "1");
    writeFile(dir / "t/b", "2");
    writeFile(dir / "t/c", "3");
    writeFile(dir / "t/sub/d", "4");
    writeFile(dir / "t/sub/e", "5");
    fs::create_directories(dir / "t/empty/deeper");
    auto count = files::CountFiles(dir / "t");
    ASSERT_TRUE(count);
    // Folders do not count, neither "sub" nor the empty ones, so only the files "a" to "e" remain.
    EXPECT_EQ(*count, 5);

    // A link to a directory counts once and is not followed.
    SYMLINK_OR_SKIP((dir / "t").string(), dir / "t/sub/loop");
    count = files::CountFiles(dir / "t");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 6);

    // A missing folder gives an error and not a count of 0.
    EXPECT_FALSE(files::CountFiles(dir / "missing"));
}

TEST_F(FilesHelpers, LinkOrCopyHardLinksUnlessDisabled) {
    writeFile(dir / "src", "payload");
    ASSERT_TRUE(files::LinkOrCopyFile(dir / "src", dir / "linked"));
    EXPECT_EQ(inode(dir / "linked"), inode(dir / "src"));

    // From here on the same call must copy: the content is equal but the inode is a new one.
    files::SetDisableHardLink(true);
    ASSERT_TRUE(files::LinkOrCopyFile(dir / "src", dir / "copied"));
    EXPECT_NE(inode(dir / "copied"), inode(dir / "src"));
    EXPECT_EQ(readFile(dir / "copied"), "payload");
}

TEST_F(FilesHelpers, LinkOrCopyOverwritesAnExistingDestination) {
    writeFile(dir / "src", "new");
    // The old text is longer than the new one, so a copy that failed to cut the file would leave a
    // visible tail.
    writeFile(dir / "dst", "old and longer");
    ASSERT_TRUE(files::LinkOrCopyFile(dir / "src", dir / "dst"));
    EXPECT_EQ(readFile(dir / "dst"), "new");
    // Over an existing file the helper copies and does not link, even with hard links allowed.
    EXPECT_NE(inode(dir / "dst"), inode(dir / "src"));
}

// After the first call both names share one inode. If the second call emptied the destination
// before reading the source, the data would be lost under both names.
TEST_F(FilesHelpers, LinkOrCopyOntoItsOwnHardLinkKeepsTheData) {
    writeFile(dir / "src", "precious");
    ASSERT_TRUE(files::LinkOrCopyFile(dir / "src", dir / "dst"));
    ASSERT_TRUE(files::LinkOrCopyFile(dir / "src", dir / "dst"));
    EXPECT_EQ(readFile(dir / "src"), "precious");
    EXPECT_EQ(readFile(dir / "dst"), "precious");
}

TEST_F(FilesHelpers, LinkOrCopyNeverWritesThroughALinkAtTheDestination) {
    // Turning hard links off forces the copying path, where simply opening "dst" for writing would
    // follow the link and change "elsewhere".
    files::SetDisableHardLink(true);
    writeFile(dir / "src", "new");
    writeFile(dir / "elsewhere", "untouched");
    SYMLINK_OR_SKIP((dir / "elsewhere").string(), dir / "dst");
    ASSERT_TRUE(files::LinkOrCopyFile(dir / "src", dir / "dst"));
    EXPECT_FALSE(files::Lstat(dir / "dst")->isSymlink());
    EXPECT_EQ(readFile(dir / "dst"), "new");
    EXPECT_EQ(readFile(dir / "elsewhere"), "untouched");
}

TEST_F(FilesHelpers, LinkOrCopyReproducesSymbolicLinks) {
    files::SetDisableHardLink(true);
    // The target does not exist, so the copy can only succeed by reproducing the link's text and
    // not by opening what it points to.
    SYMLINK_OR_SKIP("../some/target", dir / "link");
    ASSERT_TRUE(files::LinkOrCopyFile(dir / "link", dir / "copy"));
    ASSERT_TRUE(files::Lstat(dir / "copy")->isSymlink());
    EXPECT_EQ(files::ReadLink(dir / "copy").value_or(""), "../some/target");
}

// A hard link cannot span two volumes, so the helper has to fall back to a copy although links are
// enabled.
TEST_F(FilesHelpers, LinkOrCopyAcrossVolumesCopies) {
    testing_support::OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "no second volume";
    writeFile(dir / "src", "across");
    ASSERT_TRUE(files::LinkOrCopyFile(dir / "src", other.path() / "dst"));
    EXPECT_EQ(readFile(other.path() / "dst"), "across");
    EXPECT_EQ(readFile(dir / "src"), "across");
}

TEST_F(FilesHelpers, LinkOrCopyOfAMissingSourceFails) {
    auto placed = files::LinkOrCopyFile(dir / "missing", dir / "dst");
    ASSERT_FALSE(placed);
    EXPECT_TRUE(files::isNotExist(placed.error()));
    // A failed call must not leave an empty destination behind.
    EXPECT_FALSE(fs::exists(dir / "dst"));
}

TEST_F(FilesHelpers, MoveFileReplacesAnExistingFile) {
    writeFile(dir / "src", "fresh");
    writeFile(dir / "dst", "stale");
    ASSERT_TRUE(files::MoveFile(dir / "src", dir / "dst"));
    EXPECT_EQ(readFile(dir / "dst"), "fresh");
    EXPECT_FALSE(fs::exists(dir / "src"));
}

// Across volumes the file is placed beside the destination and renamed over it: a destination
// that shares its data with another name (a hard link) is replaced, never written into, and a
// link can replace an existing file.
TEST_F(FilesHelpers, MoveFileAcrossVolumesReplacesInsteadOfWritingInto) {
    testing_support::OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "no second volume";
    writeFile(dir / "installed", "shared by two installations");
    fs::create_hard_link(dir / "installed", dir / "second");
    writeFile(other.path() / "decoded", "new content");
    ASSERT_TRUE(files::MoveFile(other.path() / "decoded", dir / "second"));
    EXPECT_EQ(readFile(dir / "second"), "new content");
    // The other name still has the old data, which shows that "second" received a new file and the
    // shared one was not written to.
    EXPECT_EQ(readFile(dir / "installed"), "shared by two installations");

    fs::create_symlink("target.txt", other.path() / "link");
    ASSERT_TRUE(files::MoveFile(other.path() / "link", dir / "installed"));
    EXPECT_EQ(fs::read_symlink(dir / "installed"), "target.txt");
    // Only "installed" and "second" may be left. A forgotten temporary file beside the destination
    // would make it 3.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST_F(FilesHelpers, MoveFileAcrossVolumes) {
    testing_support::OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "no second volume";
    writeFile(dir / "src", "travelling");
    writeFile(other.path() / "dst", "stale");
    ASSERT_TRUE(files::MoveFile(dir / "src", other.path() / "dst"));
    EXPECT_EQ(readFile(other.path() / "dst"), "travelling");
    EXPECT_FALSE(fs::exists(dir / "src"));

    // When the copy cannot be made, the source stays.
    writeFile(dir / "keep", "stays");
    // The destination's parent folder is missing, so the copy fails. The source may be removed
    // only after a complete copy.
    auto failed = files::MoveFile(dir / "keep", other.path() / "no/such/folder/dst");
    ASSERT_FALSE(failed);
    EXPECT_EQ(readFile(dir / "keep"), "stays");
}

TEST(FilesJoinInside, AcceptsPathsThatStayInside) {
    struct Case {
        std::string relative;
        fs::path expected;
    };
    // ".." is fine as long as the path never climbs above the base, and "..file" is an ordinary
    // name. "a/.." leads back to the base and keeps a trailing separator, which matters because
    // "/base/" and "/base" are different as fs::path values.
    const Case cases[] = {
        {"a/b.txt", "/base/a/b.txt"}, {"a/../b.txt", "/base/b.txt"}, {"./a/./b", "/base/a/b"},
        {"a/b/../../c", "/base/c"},   {"..file", "/base/..file"},    {"a/..", "/base/"},
    };
    for (const auto& c : cases) {
        auto joined = files::JoinInside("/base", c.relative);
        ASSERT_TRUE(joined) << c.relative << ": " << joined.error().message();
        EXPECT_EQ(*joined, c.expected) << c.relative;
    }
}

// Relative paths from a repository are UTF-8 text: a name outside ASCII keeps its characters.
TEST(FilesJoinInside, KeepsNamesOutsideAscii) {
    auto joined = files::JoinInside("/base", "caf\u00e9/\u65e5\u672c.txt");
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined,
              fs::path("/base") / fs::path(u8"caf\u00e9") / fs::path(u8"\u65e5\u672c.txt"));
    EXPECT_EQ(files::ToUtf8(joined->filename()), "\u65e5\u672c.txt");
}

TEST(FilesJoinInside, RefusesEscapes) {
    // The depth must never fall below the base, even for a moment: "a/b/../../../x" goes 1, 2, 1,
    // 0 and then -1. Backslashes and drive letters are refused on every platform, also where they
    // could be part of a name. The last case needs its explicit length, since the string would
    // otherwise end at the null character.
    const std::string cases[] = {
        "/etc/passwd",          "..",          "../x",       "a/../../x", "a/b/../../../x",
        "\\windows\\system32",  "C:\\windows", "c:relative", "..\\x",     "a\\..\\..\\x",
        std::string("a\0b", 3),
    };
    for (const auto& relative : cases) {
        auto joined = files::JoinInside("/base", relative);
        ASSERT_FALSE(joined) << relative;
        // The message names the base, so that a refused path can be traced to the folder it was
        // meant for.
        EXPECT_NE(joined.error().message().find("/base"), std::string::npos)
            << relative << ": " << joined.error().message();
    }
}

}  // namespace
