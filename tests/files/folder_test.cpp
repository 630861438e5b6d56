// Files created, stamped and renamed through an open folder, by name.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <string>

#include "common/files/folder.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

class FilesFolder : public testing_support::TempDirTest {};

// Takes one file from a temporary name to its final one, giving only bare names to the open
// folder. The results are then read back by full path, so the folder's view and the file system's
// must agree.
TEST_F(FilesFolder, CreatesStampsAndRenamesByName) {
    fs::create_directory(dir / "sub");
    auto folder = files::Folder::Open(dir / "sub");
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(folder->path(), *files::Absolute(dir / "sub"));

    auto file = folder->openFile(".tmp", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->path(), folder->path() / ".tmp");
    ASSERT_TRUE(file->writeAll("content"));
    // 07:00 UTC on 21 October 2015, a whole second, so rounding by the file system's clock cannot
    // spoil the exact comparison at the end.
    const auto when =
        std::chrono::sys_days{std::chrono::year{2015} / 10 / 21} + std::chrono::hours{7};
    // The times are set after the write, because a later write would move the modification time
    // again.
    ASSERT_TRUE(file->setTimes(when, when));
    // Closed before the rename, since Windows can refuse to rename a file that is still open.
    ASSERT_TRUE(file->close());

    // The rename replaces an existing file of that name, and the time set before it stays.
    writeFile(dir / "sub/final", "older");
    ASSERT_TRUE(folder->rename(".tmp", "final"));
    EXPECT_FALSE(fs::exists(dir / "sub/.tmp"));
    EXPECT_EQ(readFile(dir / "sub/final"), "content");
    EXPECT_EQ(std::chrono::file_clock::to_sys(fs::last_write_time(dir / "sub/final")), when);
}

#ifndef _WIN32
// A name is looked at as it stands (a link is not followed) and its bits changed by name.
TEST_F(FilesFolder, LooksAtAndChangesTheModeByName) {
    fs::create_directory(dir / "sub");
    writeFile(dir / "sub/file", "12345");
    // The target is relative and resolves from the link's own folder, so it means sub/file.
    fs::create_symlink("file", dir / "sub/link");
    auto folder = files::Folder::Open(dir / "sub");
    ASSERT_TRUE(folder);

    // Setting the bits outright makes the later check independent of the umask the file was
    // created under.
    ASSERT_TRUE(folder->chmod("file", 0640));
    auto file = folder->lstat("file");
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE(file->isRegular());
    EXPECT_EQ(file->size, 5u);
    EXPECT_EQ(file->mode, fs::perms(0640));
    // Had the link been followed, this would report the regular file of 5 bytes.
    auto link = folder->lstat("link");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isSymlink());
}
#endif

TEST_F(FilesFolder, ErrorsNameTheWholePath) {
    fs::create_directory(dir / "sub");
    writeFile(dir / "plain", "x");
    // `call` reduces an operation to its status, dropping any value; `start` is the operation and
    // path that the error must open with.
    struct Case {
        std::string name;
        std::function<core::Status()> call;
        std::string start;
    };
    // Opened before the table because the lambdas capture it by reference and the expected texts
    // use its path.
    auto folder = files::Folder::Open(dir / "sub");
    ASSERT_TRUE(folder);
    const Case cases[] = {
        {"missing folder",
         [&]() -> core::Status {
             auto opened = files::Folder::Open(dir / "missing");
             if (!opened) return std::unexpected(opened.error());
             return {};
         },
         "open " + files::Absolute(dir / "missing")->string() + ": "},
        {"a file is no folder",
         [&]() -> core::Status {
             // The name exists as a regular file, so the open fails over its type, not its
             // absence.
             auto opened = files::Folder::Open(dir / "plain");
             if (!opened) return std::unexpected(opened.error());
             return {};
         },
         "open " + files::Absolute(dir / "plain")->string() + ": "},
        {"missing file",
         [&]() -> core::Status {
             // Without O_CREAT a missing file stays missing and the open must fail.
             auto opened = folder->openFile("absent", O_RDONLY, 0);
             if (!opened) return std::unexpected(opened.error());
             return {};
         },
         "open " + (folder->path() / "absent").string() + ": "},
        {"rename of a missing file", [&] { return folder->rename("absent", "target"); },
         "rename " + (folder->path() / "absent").string() + " " +
             (folder->path() / "target").string() + ": "},
        {"look at a missing file",
         [&]() -> core::Status {
             auto info = folder->lstat("absent");
             if (!info) return std::unexpected(info.error());
             return {};
         },
         "lstat " + (folder->path() / "absent").string() + ": "},
        {"chmod of a missing file", [&] { return folder->chmod("absent", 0600); },
         "chmod " + (folder->path() / "absent").string() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = c.call();
        ASSERT_FALSE(status);
        // Only the beginning is compared, as the system's words after it differ by platform.
        EXPECT_TRUE(status.error().message().starts_with(c.start)) << status.error().message();
    }
    // The loop has already shown that this rename fails, so there is an error to read.
    EXPECT_TRUE(files::isNotExist(folder->rename("absent", "target").error()));
    EXPECT_FALSE(fs::exists(dir / "sub/target"));
}

}  // namespace
