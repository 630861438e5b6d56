// Writing where others may have planted links: files opened without following a link at their
// name, folders made below a root without passing through one, and exclusive folders.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "common/files/folder.hpp"
#include "common/files/own_files.hpp"
#include "tests/files/symlink.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

class OwnFiles : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        fs::create_directories(dir / "own");
        fs::create_directories(dir / "outside");
        writeFile(outsideFile(), "precious");
    }
    fs::path outsideFile() const { return dir / "outside" / "precious.txt"; }
    bool isLink(const fs::path& path) const { return fs::is_symlink(fs::symlink_status(path)); }
};

// Both ways of opening a file of one's own: by path, and by name in an open folder.
TEST_F(OwnFiles, ALinkAtTheNameIsRemovedWhenCreatingAndNeverFollowed) {
    struct Case {
        const char* name;
        std::function<core::Result<files::File>(const fs::path&, int)> open;
    };
    const Case cases[] = {
        {"OpenOwn",
         [](const fs::path& path, int flags) { return files::OpenOwn(path, flags, 0666); }},
        {"Folder::openFile",
         [](const fs::path& path, int flags) -> core::Result<files::File> {
             auto folder = files::Folder::Open(path.parent_path());
             if (!folder) return std::unexpected(folder.error());
             return folder->openFile(path.filename().string(), flags, 0666);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path name = dir / "own" / ".file.partial";
        fs::remove(name);
        SYMLINK_OR_SKIP(outsideFile().string(), name);

        // Without O_CREAT nothing is made: the open fails and the link stays for the caller.
        auto reading = c.open(name, O_RDONLY);
        ASSERT_FALSE(reading);
        EXPECT_NE(reading.error().message().find(name.filename().string()), std::string::npos)
            << reading.error().message();

        for (int flags :
             {O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_APPEND}) {
            fs::remove(name);
            ASSERT_TRUE(files_test::makeSymlink(outsideFile().string(), name));
            auto file = c.open(name, flags);
            ASSERT_TRUE(file) << file.error().message();
            ASSERT_TRUE(file->writeAll("downloaded bytes"));
            ASSERT_TRUE(file->close());
            EXPECT_FALSE(isLink(name));
            EXPECT_EQ(readFile(name), "downloaded bytes");
            EXPECT_EQ(readFile(outsideFile()), "precious");
        }
    }
}

TEST_F(OwnFiles, OnlyRegularFilesAreOpened) {
    fs::create_directory(dir / "own" / "folder");
    auto folder = files::OpenOwn(dir / "own" / "folder", O_RDONLY, 0);
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().message().find("folder"), std::string::npos);
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((dir / "own" / "pipe").c_str(), 0600), 0);
    auto pipe = files::OpenOwn(dir / "own" / "pipe", O_RDWR | O_CREAT, 0666);
    ASSERT_FALSE(pipe);
    EXPECT_NE(pipe.error().message().find("not a regular file"), std::string::npos)
        << pipe.error().message();
    auto opened = files::Folder::Open(dir / "own");
    ASSERT_TRUE(opened);
    auto byName = opened->openFile("pipe", O_RDWR | O_CREAT, 0666);
    ASSERT_FALSE(byName);
    EXPECT_NE(byName.error().message().find("not a regular file"), std::string::npos);
#endif
}

TEST_F(OwnFiles, FoldersAreMadeBelowTheRootWithoutPassingThroughALink) {
    const fs::path root = dir / "own";
    // A link in the way, at the last part and in the middle: each is replaced by a folder.
    for (const char* planted : {"a", "a/b"}) {
        SCOPED_TRACE(planted);
        fs::remove_all(root / "a");
        if (std::string(planted) == "a/b") fs::create_directory(root / "a");
        SYMLINK_OR_SKIP((dir / "outside").string(), root / planted);
        ASSERT_TRUE(files::MkdirOwn(root, root / "a/b/c", 0755));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "a/b/c")));
        EXPECT_FALSE(isLink(root / planted));
        EXPECT_FALSE(fs::exists(dir / "outside" / "b"));
        EXPECT_FALSE(fs::exists(dir / "outside" / "c"));
    }
    // The root itself may be reached through a link that the user chose.
    SYMLINK_OR_SKIP(root.string(), dir / "chosen");
    ASSERT_TRUE(files::MkdirOwn(dir / "chosen", dir / "chosen" / "d", 0755));
    EXPECT_TRUE(fs::is_directory(root / "d"));
    EXPECT_TRUE(isLink(dir / "chosen"));

    // A file in the way and a path outside the root are errors that name the path.
    writeFile(root / "file", "x");
    auto blocked = files::MkdirOwn(root, root / "file/e", 0755);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message().find("file"), std::string::npos);
    EXPECT_EQ(readFile(root / "file"), "x");
    auto outside = files::MkdirOwn(root, dir / "outside" / "f", 0755);
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.error().message().find("not inside"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "outside" / "f"));
}

TEST_F(OwnFiles, ExclusiveFolderRefusesAnyNameAlreadyTaken) {
    ASSERT_TRUE(files::MkdirExclusive(dir / "own" / "fresh", 0700));
    EXPECT_TRUE(fs::is_directory(dir / "own" / "fresh"));
    writeFile(dir / "own" / "file", "x");
    for (const char* taken : {"fresh", "file"}) {
        auto again = files::MkdirExclusive(dir / "own" / taken, 0700);
        ASSERT_FALSE(again) << taken;
        EXPECT_EQ(again.error().code(), std::errc::file_exists) << taken;
    }
    SYMLINK_OR_SKIP((dir / "outside").string(), dir / "own" / "link");
    auto throughLink = files::MkdirExclusive(dir / "own" / "link", 0700);
    ASSERT_FALSE(throughLink);
    EXPECT_EQ(throughLink.error().code(), std::errc::file_exists);
}

}  // namespace
