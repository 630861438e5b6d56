#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files/files.hpp"
#include "common/xdelta/xdelta.hpp"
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
        fs::create_symlink("bin/app", oldDir / "app-link");
        for (const auto& [path, flags] :
             std::vector<std::pair<std::string, std::string>>{{"bin", "d"},
                                                              {"cache", "d"},
                                                              {"bin/app", "rwx"},
                                                              {"bin/lib.so", "rw"},
                                                              {"readme.txt", "rw"},
                                                              {"app-link", "s"}}) {
            complete.AddFileEntry(fileEntry(path, 1, flags));
        }
    }

    static ino_t inode(const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    fs::path target;
};

TEST_F(CopyUnchangedTest, FillsInWhatThePatchDidNotWrite) {
    // What the patch already placed stays as it is.
    writeFile(target / "bin/app", "new app");

    ASSERT_TRUE(xdelta::CopyUnchangedFiles(oldDir.string(), target.string(), complete, fileQueue));
    EXPECT_EQ(snapshot(target), (std::map<std::string, std::string>{{"bin", "<dir>"},
                                                                    {"bin/app", "new app"},
                                                                    {"bin/lib.so", "library"},
                                                                    {"cache", "<dir>"},
                                                                    {"readme.txt", "readme"},
                                                                    {"app-link", "-> bin/app"}}));
    // Unchanged files are second names of the same data, not copies.
    EXPECT_EQ(inode(target / "readme.txt"), inode(oldDir / "readme.txt"));
    EXPECT_TRUE(logs->contains("Copied 3 files, skipped 2"));
}

TEST_F(CopyUnchangedTest, CopiesWhenHardLinksAreDisabled) {
    files::SetDisableHardLink(true);
    auto result = xdelta::CopyUnchangedFiles(oldDir.string(), target.string(), complete, fileQueue);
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
    writeFile(oldDir / "late/file.txt", "x");
    fs::remove_all(target);
    fs::create_directories(target);
    EXPECT_FALSE(
        xdelta::CopyUnchangedFiles(oldDir.string(), target.string(), misordered, fileQueue));
}

TEST_F(CopyUnchangedTest, RefusesPathsLeavingEitherFolder) {
    writeFile(dir / "secret.txt", "secret");
    for (const char* path : {"../secret.txt", "/etc/hostname"}) {
        manifest::Manifest bad;
        bad.AddFileEntry(fileEntry(path, 1, "rw"));
        EXPECT_FALSE(xdelta::CopyUnchangedFiles(oldDir.string(), target.string(), bad, fileQueue))
            << path;
    }
    fs::create_symlink(dir.path(), target / "up");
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
