/*
 * Checks where a repository connector keeps its data for an application, namely in a folder below
 * ".zarn" in the target, and how it reads and writes the version file there. The path tests
 * compare computed paths only, while the version tests prepare real files in a temporary folder
 * and look at what the connector returns or leaves behind. Failures are compared by their message,
 * since callers get them as values.
 */
#include <gtest/gtest.h>

#include "tests/support/system_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/repository/connector.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// The temporary folder serves as the target. Building a connector does not create the application
// folder, so tests that need it make it themselves.
class MetadataFolder : public testing_support::TempDirTest {
protected:
    zarn_repository::RepositoryConnector connector(const std::string& app = "app") {
        return zarn_repository::NewPlainRepository(app, dir.path().string());
    }
};

TEST(MetadataPath, JoinsAndCleans) {
    struct Case {
        std::string target;
        std::initializer_list<std::string_view> parts;
        std::string expected;
    };
    // Parts are joined as text and then cleaned without looking at the disk: "app" and "../B" make
    // ".zarn/app/../B", which becomes ".zarn/B". A part with a leading slash stays below the
    // target, whereas joining with fs::path would start over at the root.
    const Case cases[] = {
        {"/t", {"app", "version"}, "/t/.zarn/app/version"},
        {"/t", {"app", "../B"}, "/t/.zarn/B"},
        {"/t/", {"app", "", "x//y/./z/"}, "/t/.zarn/app/x/y/z"},
        {"/t", {"app", "/leading"}, "/t/.zarn/app/leading"},
        {"/t", {}, "/t/.zarn"},
        {"game", {"app", "_keys/public.gpg"}, "game/.zarn/app/_keys/public.gpg"},
        {"", {"app"}, ".zarn/app"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarn_repository::GetPath(c.target, c.parts),
                  fs::path(c.expected).make_preferred().string())
            << c.target;
    }
}

TEST_F(MetadataFolder, AbsolutePathOfARelativeTarget) {
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    auto relative = zarn_repository::NewPlainRepository("app", "game");
    auto path = relative.GetAbsolutePath({"_keys/public.gpg"});
    auto folder = relative.GetAbsolutePath({""});
    // The working folder belongs to the whole process, so it is restored before the first ASSERT,
    // which could leave the test early. Both paths must be asked for before this, while "game"
    // still resolves inside the temporary folder.
    fs::current_path(before);
    ASSERT_TRUE(path);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*path, (dir / "game/.zarn/app/_keys/public.gpg").make_preferred().string());
    EXPECT_EQ(*folder, (dir / "game/.zarn/app").make_preferred().string());
}

TEST_F(MetadataFolder, EmptyAppNameUsesTheMetadataRoot) {
    auto root = connector("");
    auto folder = root.GetAbsolutePath({""});
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, (dir / ".zarn").string());

    // Without an application name the version file lies directly in ".zarn".
    writeFile(dir / ".zarn/version", "3.1");
    auto version = root.ReadVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, "3.1");
}

// The application folder is always one folder inside the metadata folder, whatever name a caller
// passes; nothing is read or written for a name that would lead elsewhere.
TEST_F(MetadataFolder, ApplicationNameIsOneFolderName) {
    // Two decoys: the name ".." would lead to the first file and "." to the second. Their contents
    // are compared after the loop to show that no write reached them.
    writeFile(dir / "version", "outside");
    writeFile(dir / ".zarn/version", "root");
    for (const std::string name : {"..", ".", "../..", "a/../..", "x/y", "..\\x", "/abs"}) {
        auto c = connector(name);
        auto folder = c.GetAbsolutePath({""});
        ASSERT_FALSE(folder) << name;
        EXPECT_EQ(folder.error().message(),
                  "invalid application name \"" + name + "\": it must be a single folder name");
        EXPECT_FALSE(c.ReadVersion()) << name;
        EXPECT_FALSE(c.WriteVersion("2.0")) << name;
    }
    EXPECT_EQ(readFile(dir / "version"), "outside");
    EXPECT_EQ(readFile(dir / ".zarn/version"), "root");
    // Dots are refused only when they make up the whole name, so "..app" and "a.b" are ordinary
    // folder names.
    for (const std::string name : {"app", "..app", "my app", "a.b"}) {
        auto folder = connector(name).GetAbsolutePath({""});
        ASSERT_TRUE(folder) << name;
        EXPECT_EQ(*folder, (dir / ".zarn" / name).string());
    }
}

TEST_F(MetadataFolder, ReadVersionCases) {
    struct Case {
        const char* name;
        bool present;
        std::string content;
        std::string expected;
    };
    // A missing file is no error but gives "-1", which keeps it apart from an empty file, whose
    // version is "". Contents come back unchanged, line end and blanks included.
    const Case cases[] = {
        {"missing file", false, "", "-1"},
        {"line end kept", true, "1.2.3\n", "1.2.3\n"},
        {"blanks kept", true, " 2.0 ", " 2.0 "},
        {"empty file", true, "", ""},
    };
    for (const auto& c : cases) {
        // Clears the previous case, whose version file would otherwise still be there.
        fs::remove_all(dir / ".zarn");
        fs::create_directories(dir / ".zarn/app");
        if (c.present) writeFile(dir / ".zarn/app/version", c.content);
        auto conn = connector();
        auto version = conn.ReadVersion();
        ASSERT_TRUE(version) << c.name << ": " << version.error().message();
        EXPECT_EQ(*version, c.expected) << c.name;
        EXPECT_EQ(conn.LastReadVersion(), c.expected) << c.name;
    }
}

TEST_F(MetadataFolder, ReadVersionFailures) {
    // The application folder is a regular file: opening fails for another reason than absence.
    writeFile(dir / ".zarn/app", "not a folder");
    auto conn = connector();
    auto version = conn.ReadVersion();
    ASSERT_FALSE(version);
    EXPECT_EQ(
        version.error().message(),
        "opening version file: open " + (dir / ".zarn/app/version").string() + ": not a directory");
    // A failed read on a fresh connector leaves the remembered version empty and not at "-1", the
    // value for a missing file.
    EXPECT_EQ(conn.LastReadVersion(), "");

    // The version file is a folder: it opens but cannot be read.
    fs::create_directories(dir / ".zarn/other/version");
    auto other = connector("other");
    version = other.ReadVersion();
    ASSERT_FALSE(version);
    EXPECT_TRUE(version.error().message().starts_with("reading version from file: "))
        << version.error().message();
}

TEST_F(MetadataFolder, WriteVersionTruncatesWithoutLineEnd) {
    fs::create_directories(dir / ".zarn/app");
    // The old text is longer than the new one on purpose: writing "2.0" over "10.0.1" without
    // truncating would leave "2.00.1".
    writeFile(dir / ".zarn/app/version", "10.0.1");
    auto conn = connector();
    ASSERT_TRUE(conn.WriteVersion("2.0"));
    EXPECT_EQ(readFile(dir / ".zarn/app/version"), "2.0");
    auto back = conn.ReadVersion();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "2.0");
}

TEST_F(MetadataFolder, WriteVersionNeedsTheApplicationFolder) {
    auto written = connector().WriteVersion("1.0");
    ASSERT_FALSE(written);
    EXPECT_TRUE(testing_support::IsSystemError(
        written.error(),
        "creating version file: open " + (dir / ".zarn/app/version").make_preferred().string(),
        std::errc::no_such_file_or_directory));
    // The failed write must not create the missing folders on its way.
    EXPECT_FALSE(fs::exists(dir / ".zarn"));
}

}  // namespace
