// Patches that try to do harm although validly signed: writes into files that share their data
// with another installation, links over files, the metadata folder, and old files read through
// links that leave the source folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/xdelta/xdelta.hpp"
#include "tests/archive/zip_writer.hpp"
#include "tests/xdelta/patch_fixture.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace testing_support;

namespace {

// The engine stages decoded files beside the extraction folder, which the patch operation makes
// inside the application's metadata folder. The system's temporary folder is put on another
// file system, where the engine used to stage them.
class HostilePatch : public PatchTest {
protected:
    void SetUp() override {
        PatchTest::SetUp();
        if (other_.path().empty()) GTEST_SKIP() << "no second volume";
        setSystemTemp(other_.path());
    }
    // The extraction folder of a patch operation on `target`.
    void extractInto(const fs::path& target) { tmpDir = target / ".zarn" / "app" / "t1"; }

    OtherVolumeDir other_{dir.path()};
};

// After a patch into a separate folder the two installations share inodes; a later patch of one
// of them must leave the other as it was.
TEST_F(HostilePatch, PatchNeverWritesIntoAFileSharedWithAnotherInstallation) {
    const std::string oldContent = randomBytes(20000, 3);
    const std::string newContent = mutate(oldContent, 4);
    writeFile(oldDir / "f.bin", oldContent);
    complete.AddFileEntry(fileEntryOf("f.bin", newContent));
    const fs::path second = dir / "second";
    fs::create_directories(second);
    ASSERT_TRUE(xdelta::CopyUnchangedFiles(oldDir.string(), second.string(), complete, nullptr));
    ASSERT_EQ(fs::hard_link_count(second / "f.bin"), 2u);

    makeDelta(second / "f.bin", newContent, patchDir / "f.bin.vcdiff");
    writeFile(patchDir / "operations", "p:f.bin\n");
    extractInto(second);
    auto result = apply(second, second, patchDir);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(readFile(second / "f.bin"), newContent);
    EXPECT_EQ(readFile(oldDir / "f.bin"), oldContent);
    EXPECT_TRUE(fs::is_empty(other_.path()));
}

TEST_F(HostilePatch, LinkLineReplacesAnExistingFile) {
    writeFile(oldDir / "f.txt", "a file first");
    writeFile(patchDir / "f.txt", "target.txt");
    writeFile(patchDir / "operations", "s:f.txt\n");
    extractInto(oldDir);
    auto result = apply(oldDir, oldDir, patchDir);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(fs::read_symlink(oldDir / "f.txt"), "target.txt");
}

// The version file and the verified metadata live in the metadata folder; a patch may not touch
// it, name it in any spelling Windows accepts, or reach it through a link it placed.
TEST_F(HostilePatch, MetadataFolderIsOutOfReach) {
    extractInto(oldDir);
    writeFile(oldDir / ".zarn/app/version", "1.0");
    complete.AddFileEntry(fileEntry(".zarn/app/version", 3, "rw"));
    complete.AddFileEntry(fileEntry("x/app/version", 3, "rw"));
    const char* lines[] = {
        "s:.zarn",   "d:.zarn",          "d:.zarn/app/version", "n:.zarn/app/version",
        "c:.ZARN/x", "c:sub/../.zarn/x", "p:.zarn/app/version", "s:.zarn./app",
        "c:.zarn /x"};
    for (const char* line : lines) {
        writeZip(dir / "p.zip", {{"operations", std::string("c:made\n") + line + "\n"},
                                 {".zarn", "elsewhere"},
                                 {".zarn/app/version", "9.9"},
                                 {".zarn./app", "elsewhere"},
                                 {".zarn/app/version.vcdiff", "x"}});
        auto result = apply(oldDir, oldDir, dir / "p.zip");
        ASSERT_FALSE(result) << line;
        EXPECT_THAT(result.error().message(), HasSubstr("metadata folder")) << line;
        EXPECT_FALSE(fs::exists(oldDir / "made")) << line;
        EXPECT_EQ(readFile(oldDir / ".zarn/app/version"), "1.0") << line;
    }

    writeZip(dir / "p.zip",
             {{"operations", "s:x\nn:x/app/version\n"}, {"x", ".zarn"}, {"x/app/version", "9.9"}});
    auto result = apply(oldDir, oldDir, dir / "p.zip");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr("into the metadata folder"));
    EXPECT_EQ(readFile(oldDir / ".zarn/app/version"), "1.0");
}

// The old file of a delta is read whole by the decoder; through a link it could be any file the
// user may read, and its bytes would end up in the installation.
TEST_F(HostilePatch, OldFileMustLieInsideTheSourceFolder) {
    const fs::path outside = dir / "outside";
    writeFile(outside / "secret.txt", randomBytes(4000, 9));
    fs::create_symlink(outside / "secret.txt", oldDir / "lnk");
    fs::create_symlink(outside, oldDir / "dirlnk");
    struct Case {
        const char* path;
        bool inPlace;
    };
    const Case cases[] = {{"lnk", true}, {"lnk", false}, {"dirlnk/secret.txt", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const fs::path target = c.inPlace ? oldDir : dir / "target";
        fs::remove_all(dir / "target");
        fs::create_directories(target);
        extractInto(target);
        makeDelta(outside / "secret.txt", "leaked? " + readFile(outside / "secret.txt"),
                  patchDir / (std::string(c.path) + ".vcdiff"));
        writeFile(patchDir / "operations", std::string("p:") + c.path + "\n");
        auto result = apply(oldDir, target, patchDir);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().message(),
                    HasSubstr("leads through a symbolic link out of " + oldDir.string()));
        EXPECT_FALSE(fs::exists(dir / "target" / c.path));
    }
}

}  // namespace
