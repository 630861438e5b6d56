/*
 * Checks how CopyUnchangedFiles completes a target folder from an old one, guided by a manifest of
 * the full version. The fixture builds the old tree and a matching manifest, and each test then
 * changes the target, the manifest or the link setting before the call. Results are read back from
 * disk as a tree snapshot, file contents or inode numbers, the last telling a hard link from a
 * real copy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files/files.hpp"
#include "common/xdelta/xdelta.hpp"
#include "tests/files/symlink.hpp"
#include "tests/xdelta/patch_fixture.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace testing_support;

namespace {

class CopyUnchangedTest : public PatchTest {
protected:
    void SetUp() override {
        PatchTest::SetUp();
        target = dir / "target";
        fs::create_directories(target);
        writeFile(oldDir / "bin/app", "old app");
        writeFile(oldDir / "bin/lib.so", "library");
        writeFile(oldDir / "readme.txt", "readme");
        fs::create_directories(oldDir / "cache");
        // Directories come before the files inside them, because the copy takes entries in
        // manifest order and fails on a file listed ahead of its directory.
        for (const auto& [path, flags] :
             std::vector<std::pair<std::string, std::string>>{{"bin", "d"},
                                                              {"cache", "d"},
                                                              {"bin/app", "rwx"},
                                                              {"bin/lib.so", "rw"},
                                                              {"readme.txt", "rw"}}) {
            complete.AddFileEntry(fileEntry(path, 1, flags));
        }
        // Where the system cannot make links (Wine), the version has no link.
        withLink = files_test::makeSymlink("bin/app", oldDir / "app-link");
        if (withLink) complete.AddFileEntry(fileEntry("app-link", 1, "s"));
    }

    // EXPECT is used because ASSERT cannot return from a non-void function. A failed lookup yields
    // 0, so two failures would compare equal, but the test has already been marked as failed by
    // then.
    static std::uint64_t inode(const fs::path& path) {
        auto info = files::Lstat(path);
        EXPECT_TRUE(info) << path;
        return info ? info->inode : 0;
    }

    fs::path target;
    bool withLink = false;
};

TEST_F(CopyUnchangedTest, FillsInWhatThePatchDidNotWrite) {
    // What the patch already placed stays as it is.
    writeFile(target / "bin/app", "new app");

    ASSERT_TRUE(xdelta::CopyUnchangedFiles(oldDir.string(), target.string(), complete, fileQueue));
    std::map<std::string, std::string> expected{{"bin", "<dir>"},
                                                {"bin/app", "new app"},
                                                {"bin/lib.so", "library"},
                                                {"cache", "<dir>"},
                                                {"readme.txt", "readme"}};
    if (withLink) expected["app-link"] = "-> bin/app";
    EXPECT_EQ(snapshot(target), expected);
    // Unchanged files are second names of the same data, not copies.
    EXPECT_EQ(inode(target / "readme.txt"), inode(oldDir / "readme.txt"));
    // The link adds one to the copied count. Without it the manifest has five entries but the
    // counts add up to four, so they are not a total of all entries.
    EXPECT_TRUE(
        logs->contains(withLink ? "Copied 3 files, skipped 2" : "Copied 2 files, skipped 2"));
}

TEST_F(CopyUnchangedTest, CopiesWhenHardLinksAreDisabled) {
    files::SetDisableHardLink(true);
    auto result = xdelta::CopyUnchangedFiles(oldDir.string(), target.string(), complete, fileQueue);
    // The switch outlives the call, so it is restored before any ASSERT can leave the test early
    // and affect later ones.
    files::SetDisableHardLink(false);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(readFile(target / "readme.txt"), "readme");
    EXPECT_NE(inode(target / "readme.txt"), inode(oldDir / "readme.txt"));
}

TEST_F(CopyUnchangedTest, FailsForAMissingSourceOrAFileBeforeItsDirectory) {
    complete.AddFileEntry(fileEntry("not-in-source.txt", 1, "rw"));
    auto missing =
        xdelta::CopyUnchangedFiles(oldDir.string(), target.string(), complete, fileQueue);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(files::isNotExist(missing.error()));

    manifest::Manifest misordered;
    misordered.AddFileEntry(fileEntry("late/file.txt", 1, "rw"));
    misordered.AddFileEntry(fileEntry("late", 0, "d"));
    // The source file exists, so only the order of the entries can cause the failure.
    writeFile(oldDir / "late/file.txt", "x");
    // Clears what the first call may have left, so the second starts from an empty target.
    fs::remove_all(target);
    fs::create_directories(target);
    EXPECT_FALSE(
        xdelta::CopyUnchangedFiles(oldDir.string(), target.string(), misordered, fileQueue));
}

TEST_F(CopyUnchangedTest, RefusesPathsLeavingEitherFolder) {
    // Seen from the target, "../secret.txt" names this existing file.
    writeFile(dir / "secret.txt", "secret");
    for (const char* path : {"../secret.txt", "/etc/hostname"}) {
        manifest::Manifest bad;
        bad.AddFileEntry(fileEntry(path, 1, "rw"));
        EXPECT_FALSE(xdelta::CopyUnchangedFiles(oldDir.string(), target.string(), bad, fileQueue))
            << path;
    }
    // With "up" pointing at dir, a write to "up/planted.txt" would land in dir/planted.txt,
    // outside the target. The source has a real "up" folder, so the refusal comes from the target
    // side.
    SYMLINK_OR_SKIP(dir.path().string(), target / "up");
    manifest::Manifest throughLink;
    throughLink.AddFileEntry(fileEntry("up/planted.txt", 1, "rw"));
    writeFile(oldDir / "up/planted.txt", "x");
    auto result =
        xdelta::CopyUnchangedFiles(oldDir.string(), target.string(), throughLink, fileQueue);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr("symbolic link"));
    EXPECT_FALSE(fs::exists(dir / "planted.txt"));
}

}  // namespace
