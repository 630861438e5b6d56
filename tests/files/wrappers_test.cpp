/*
 * Runs the files module's path, file, link and folder operations against a real temporary folder
 * and checks the results mostly with std::filesystem and the test helpers, so that the module does
 * not merely confirm itself. Operations return a result that is tested before its value or error
 * is read. Errors are checked both by their text and by their cause, through isNotExist or the
 * error code. Tests that need a symbolic link skip themselves, or pass over that case, where none
 * can be made. The process's current directory is the one state shared beyond the folder: one test
 * changes it and puts it back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/files/files.hpp"
#include "tests/files/symlink.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

class FilesWrappers : public testing_support::TempDirTest {};

// The platform's own words for a missing file.
#ifdef _WIN32
constexpr std::string_view NO_SUCH_FILE = "The system cannot find the file specified.";
#else
// Error texts are compared whole, so the lower-case first letter matters.
constexpr std::string_view NO_SUCH_FILE = "no such file or directory";
#endif

// The sample paths need not exist: the expected results follow from the text and the current
// directory alone. For example x/./y//../z loses the dot and the doubled slash, then y cancels
// with the dots after it, leaving x/z below the current directory. At the root, going up stays at
// the root, while names such as c..d and ... are ordinary.
TEST(FilesAbsolute, CleansPaths) {
    const fs::path cwd = fs::current_path();
    struct Case {
        std::string input;
        fs::path expected;
    };
    const Case cases[] = {
#ifdef _WIN32
        {"C:/a//b/./c", "C:\\a\\b\\c"},
        {"C:\\a\\b\\..\\c\\", "C:\\a\\c"},
        {"C:\\", "C:\\"},
        {"C:\\..", "C:\\"},
        {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
        {"x/./y//../z", cwd / "x\\z"},
#else
        {"/a//b/./c", "/a/b/c"},
        {"/a/b/../c/", "/a/c"},
        {"/", "/"},
        {"/..", "/"},
        {"x/./y//../z", cwd / "x/z"},
        // Already clean, and the near misses that are not.
        {"/a/.b/c..d/...", "/a/.b/c..d/..."},
        {"//a", "/a"},
        {"/a/b/.", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/./b", "/a/b"},
        {"/a/b//", "/a/b"},
#endif
        {".", cwd},
    };
    for (const auto& c : cases) {
        auto abs = files::Absolute(c.input);
        ASSERT_TRUE(abs) << c.input;
        // fs::path compares element by element, and a trailing slash counts as an extra empty
        // element, so one left on /a/c/ would fail here.
        EXPECT_EQ(*abs, c.expected) << c.input;
    }
}

TEST_F(FilesWrappers, MissingFileGivesOperationPathAndSystemMessage) {
    auto file = files::Open(dir / "missing");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(),
              "open " + (dir / "missing").string() + ": " + std::string(NO_SUCH_FILE));
    EXPECT_TRUE(files::isNotExist(file.error()));
    // Wrapping puts more text in front but must keep the cause, or callers higher up could no
    // longer tell absence from other failures.
    EXPECT_TRUE(files::isNotExist(core::Error::wrap("reading: {}", file.error())));

    auto info = files::Stat(dir / "missing");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(),
              "stat " + (dir / "missing").string() + ": " + std::string(NO_SUCH_FILE));
    EXPECT_TRUE(files::isNotExist(info.error()));

    // A path below a regular file fails for another reason than absence.
    writeFile(dir / "file", "x");
    // On POSIX this is ENOTDIR rather than ENOENT, so the cause must not be reported as a missing
    // file.
    auto notDir = files::Stat(dir / "file" / "below");
    ASSERT_FALSE(notDir);
    EXPECT_FALSE(files::isNotExist(notDir.error()));
}

TEST_F(FilesWrappers, CreateTruncatesAndReadsBack) {
    // Longer than what replaces it: without truncation the file would read "new content that is
    // long".
    writeFile(dir / "f", "old content that is long");
    {
        auto file = files::Create(dir / "f");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->writeAll("new"));
        // Synced while still open; after the close there is no handle left to sync.
        ASSERT_TRUE(file->sync());
        ASSERT_TRUE(file->close());
        EXPECT_FALSE(file->isOpen());
    }
    EXPECT_EQ(readFile(dir / "f"), "new");
    auto content = files::ReadFile(dir / "f");
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "new");

    ASSERT_TRUE(files::WriteFile(dir / "g", "abc", 0640));
    auto info = files::Stat(dir / "g");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 3u);
    EXPECT_TRUE(info->isRegular());
}

// A read at an offset gives the bytes there whatever was read before, and fewer only where the
// file ends.
TEST_F(FilesWrappers, ReadAtGivesTheBytesAtTheOffset) {
    writeFile(dir / "f", "0123456789");
    auto file = files::Open(dir / "f");
    ASSERT_TRUE(file);
    struct Case {
        std::int64_t offset;
        std::size_t size;
        std::string_view bytes;
    };
    // The offsets go back from 6 to 0, so a read that depended on the last position would show.
    // Asking for 5 bytes at offset 8 of 10 gives the 2 that are left. At the end (10) and past it
    // (20) the read succeeds with a count of 0.
    for (const Case& c : {Case{6, 3, "678"}, Case{0, 4, "0123"}, Case{8, 5, "89"}, Case{10, 2, ""},
                          Case{20, 2, ""}}) {
        // Filled with a character the file does not contain, so a count larger than the bytes
        // really read would show up as question marks.
        std::string buffer(c.size, '?');
        auto n = file->readAt(c.offset, buffer.data(), buffer.size());
        ASSERT_TRUE(n) << c.offset;
        EXPECT_EQ(buffer.substr(0, *n), c.bytes) << c.offset;
    }
    // No bytes are asked for, so the refusal is about the negative offset and not about the data.
    EXPECT_FALSE(file->readAt(-1, nullptr, 0));
}

TEST_F(FilesWrappers, RelativePathsResolveAgainstTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    // This changes the whole process, so it lasts only until the open has resolved its path.
    fs::current_path(dir.path());
    writeFile(dir / "rel.txt", "here");
    // There is no folder named sub. A POSIX system walking this path itself would fail there, so
    // the path has to be cleaned as text first.
    auto file = files::Open("sub/../rel.txt");
    // Restored before the first assertion, because a failed ASSERT returns at once and would leave
    // later tests in a folder that may be gone.
    fs::current_path(before);
    ASSERT_TRUE(file);
    // The file keeps the absolute path worked out at the open, which still holds after the
    // directory has changed back.
    EXPECT_EQ(file->path(), dir / "rel.txt");
}

TEST_F(FilesWrappers, StatFollowsLinksLstatDoesNot) {
    writeFile(dir / "target", "12345");
    SYMLINK_OR_SKIP("target", dir / "link");
    auto followed = files::Stat(dir / "link");
    auto itself = files::Lstat(dir / "link");
    ASSERT_TRUE(followed);
    ASSERT_TRUE(itself);
    EXPECT_TRUE(followed->isRegular());
    EXPECT_EQ(followed->size, 5u);
    EXPECT_TRUE(itself->isSymlink());
    // ReadLink gives the stored text, still relative, and not the path it resolves to.
    auto text = files::ReadLink(dir / "link");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "target");
}

// Where the system cannot make a link (Windows without the right, Wine), Symlink must say so
// rather than report a link that is not there; where it can, the link is there.
TEST_F(FilesWrappers, SymlinkReportsSuccessOnlyWithALinkInPlace) {
    writeFile(dir / "target", "12345");
    // Called directly, because SYMLINK_OR_SKIP would skip the very failure that the else branch
    // checks.
    auto made = files::Symlink("target", dir / "link");
    // Lstat looks at the name itself, so it tells whether a link was made whatever the link points
    // to.
    auto itself = files::Lstat(dir / "link");
    if (made) {
        ASSERT_TRUE(itself);
        EXPECT_TRUE(itself->isSymlink());
    } else {
        ASSERT_FALSE(itself);
        EXPECT_TRUE(files::isNotExist(itself.error())) << itself.error().message();
        EXPECT_NE(made.error().message().find("link"), std::string::npos) << made.error().message();
    }
}

TEST_F(FilesWrappers, MkdirAllAndRemove) {
    ASSERT_TRUE(files::MkdirAll(dir / "a/b/c", 0755));
    ASSERT_TRUE(files::MkdirAll(dir / "a/b/c", 0755));  // existing is fine
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));

    writeFile(dir / "plain", "x");
    // An existing folder is accepted, but an existing file is not, though both mean that the name
    // is taken.
    auto onFile = files::MkdirAll(dir / "plain", 0755);
    ASSERT_FALSE(onFile);
    EXPECT_EQ(onFile.error().message(), "mkdir " + (dir / "plain").string() + ": not a directory");

    // Remove takes a single entry: a folder that still holds something is refused and left as it
    // is.
    auto notEmpty = files::Remove(dir / "a");
    ASSERT_FALSE(notEmpty);
    EXPECT_EQ(notEmpty.error().code(), std::errc::directory_not_empty);
    // Only the innermost folder goes, which leaves a/b for RemoveAll to take with its parent
    // below.
    EXPECT_TRUE(files::Remove(dir / "a/b/c"));
    EXPECT_FALSE(fs::exists(dir / "a/b/c"));
    EXPECT_TRUE(files::Remove(dir / "plain"));
    EXPECT_FALSE(fs::exists(dir / "plain"));

    EXPECT_TRUE(files::RemoveAll(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    // Absence counts as success, even when the parent folders are missing too.
    EXPECT_TRUE(files::RemoveAll(dir / "never/was/here"));
}

// The link inside the tree points to a folder outside it. Removing the tree must delete the link
// itself; descending through it would delete the kept file.
TEST_F(FilesWrappers, RemoveAllLeavesTheTargetOfALinkAlone) {
    writeFile(dir / "outside/keep", "keep");
    writeFile(dir / "tree/file", "x");
    SYMLINK_OR_SKIP((dir / "outside").string(), dir / "tree/link");
    ASSERT_TRUE(files::RemoveAll(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(readFile(dir / "outside/keep"), "keep");
}

TEST_F(FilesWrappers, ReadDirIsSortedWithTypes) {
    // Made in the order b, a, c, so a listing in order of creation would fail the checks by index.
    writeFile(dir / "b", "");
    fs::create_directory(dir / "a");
    SYMLINK_OR_SKIP("b", dir / "c");
    auto entries = files::ReadDir(dir.path());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, "a");
    EXPECT_EQ((*entries)[0].type, fs::file_type::directory);
    EXPECT_EQ((*entries)[1].name, "b");
    EXPECT_EQ((*entries)[1].type, fs::file_type::regular);
    // The link leads to the regular file b, yet its entry gives the link's own type.
    EXPECT_EQ((*entries)[2].name, "c");
    EXPECT_EQ((*entries)[2].type, fs::file_type::symlink);
    // A missing folder is an error, not an empty list.
    EXPECT_FALSE(files::ReadDir(dir / "missing"));
}

// A name outside ASCII made from UTF-8 text is the file the system knows by that name; listings
// and error texts give it back as UTF-8.
TEST_F(FilesWrappers, NamesOutsideAsciiKeepTheirCharacters) {
    const std::string name = "caf\u00e9 \u65e5\u672c.txt";
    const fs::path file = dir.path() / files::FromUtf8(name);
    ASSERT_TRUE(files::WriteFile(file, "accented"));
    // This path is built by the standard library from a UTF-8 literal, without FromUtf8. A
    // conversion that was wrong but reversed itself in ToUtf8 would pass the round trip below and
    // fail here.
    EXPECT_EQ(readFile(dir.path() / fs::path(u8"caf\u00e9 \u65e5\u672c.txt")), "accented");
    EXPECT_EQ(files::ToUtf8(file.filename()), name);
    auto entries = files::ReadDir(dir.path());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, name);

    auto missing = files::Open(dir.path() / files::FromUtf8("\u65e5\u672c-missing"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("\u65e5\u672c-missing"), std::string::npos)
        << missing.error().message();
    EXPECT_TRUE(files::isNotExist(missing.error()));
}

// What stands at the destination, if anything, stays, and so does the source; only an empty
// place takes the file.
TEST_F(FilesWrappers, RenameNoReplaceTakesOnlyAnEmptyPlace) {
    struct Case {
        const char* name;
        std::function<bool()> prepare;  // false: this system cannot make the case
        bool moves;
    };
    const fs::path to = dir / "to";
    const Case cases[] = {
        {"nothing there", [] { return true; }, true},
        {"a file there",
         [&] {
             writeFile(to, "kept");
             return true;
         },
         false},
        {"a dangling link there", [&] { return files_test::makeSymlink("nowhere", to); }, false},
        {"a folder there", [&] { return fs::create_directory(to); }, false},
    };
    for (const Case& c : cases) {
        // Clears whatever the last case left; remove_all deletes a link itself, so a dangling one
        // goes as well.
        fs::remove_all(to);
        fs::remove_all(dir / "from");
        writeFile(dir / "from", "moved");
        // Passes over this case alone, where GTEST_SKIP would end the test and drop the cases
        // after it.
        if (!c.prepare()) continue;
        // Lstat again, since Stat would follow the dangling link and report nothing there. For the
        // empty place this holds an error, which is not read.
        const auto before = files::Lstat(to);
        auto renamed = files::RenameNoReplace(dir / "from", to);
        EXPECT_EQ(bool(renamed), c.moves) << c.name;
        // The source must be gone exactly when the move succeeded; a refused rename may not cost
        // the caller the file.
        EXPECT_EQ(fs::exists(dir / "from"), !c.moves) << c.name;
        if (c.moves) {
            EXPECT_EQ(readFile(to), "moved") << c.name;
            continue;
        }
        auto after = files::Lstat(to);
        ASSERT_TRUE(before && after) << c.name;
        // A link must still be a link and a folder a folder. Only the regular file has content to
        // compare as well.
        EXPECT_EQ(after->type, before->type) << c.name;
        if (after->isRegular()) {
            EXPECT_EQ(readFile(to), "kept") << c.name;
        }
    }
}

TEST_F(FilesWrappers, RenameChmodAndTimes) {
    writeFile(dir / "from", "moved");
    writeFile(dir / "to", "replaced");
    // Unlike RenameNoReplace, this takes over a name already in use.
    ASSERT_TRUE(files::Rename(dir / "from", dir / "to"));
    EXPECT_EQ(readFile(dir / "to"), "moved");
    EXPECT_FALSE(fs::exists(dir / "from"));

#ifdef _WIN32
    // Windows keeps only the write bit, as the read-only attribute.
    ASSERT_TRUE(files::Chmod(dir / "to", 0400));
    auto info = files::Stat(dir / "to");
    ASSERT_TRUE(info);
    // 0400 has no write bit and reads back as 0444; 0600 below has one and reads back as 0666.
    EXPECT_EQ(info->mode, static_cast<fs::perms>(0444));
    ASSERT_TRUE(files::Chmod(dir / "to", 0600));
    info = files::Stat(dir / "to");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, static_cast<fs::perms>(0666));
#else
    ASSERT_TRUE(files::Chmod(dir / "to", 0600));
    auto info = files::Stat(dir / "to");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, static_cast<fs::perms>(0600));
#endif

    const auto when =
        std::chrono::sys_days{std::chrono::year{2015} / 10 / 21} + std::chrono::hours{7};
    ASSERT_TRUE(files::Chtimes(dir / "to", when, when));
    info = files::Stat(dir / "to");
    ASSERT_TRUE(info);
    // The stored time is on the file clock, whose epoch may differ, so it is converted to system
    // time before comparing.
    EXPECT_EQ(std::chrono::file_clock::to_sys(info->modified), when);
}

}  // namespace
