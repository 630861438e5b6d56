/*
 * Tests how launcher installations are found and chosen. A directory name is parsed into branch
 * and version, the directory is verified by a version file under its metadata folder, and the
 * accepted ones are grouped by branch, sorted and searched for the latest. The tests follow that
 * path stage by stage: the earlier ones mostly build real trees in a temporary folder and read the
 * captured log to see why an entry was turned down, while the grouping ones work on lists in
 * memory. The last part covers the path helpers for existence and for the program's own folder.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "fennick/fsutils/fsutils.hpp"
#include "fennick/launcher/discovery.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using fennick::launcher::Details;
using testing_support::writeFile;

namespace {

TEST(DirNameTest, MatchesOnlyInstallationNames) {
    struct Case {
        const char* name;
        // Branch first, then version, the reverse of the order in Details; an empty branch is the
        // default one and nullopt means the name must be rejected. "launcher-v2----1.0" is
        // rejected because nothing is left for the branch between its two separators.
        std::optional<std::pair<std::string, std::string>> branchAndVersion;
    };
    const Case cases[] = {
        {"launcher-v2.2020.5", {{"", "2020.5"}}},
        {"launcher-v2--beta--2020.6", {{"beta", "2020.6"}}},
        {"launcher-v2.1.0-rc_1", {{"", "1.0-rc_1"}}},
        {"launcher-v2.10", {{"", "10"}}},
        // Of all splits the shortest branch wins.
        {"launcher-v2--a--b--1.0", {{"a", "b--1.0"}}},
        {"launcher-v2--beta--2020.6--x", {{"beta", "2020.6--x"}}},
        {"launcher-v2---x--1.0", {{"-x", "1.0"}}},
        {"launcher-v2--v.1_2--3.0", {{"v.1_2", "3.0"}}},
        // A one-character version, a missing version, a version not starting with a letter
        // or digit, characters outside the allowed set, other letter cases.
        {"launcher-v2.5", std::nullopt},
        {"launcher-v2--beta--1", std::nullopt},
        {"launcher-v2", std::nullopt},
        {"launcher-v2.", std::nullopt},
        {"launcher-v2.-10", std::nullopt},
        {"launcher-v2----1.0", std::nullopt},
        {"launcher-v2--be ta--1.0", std::nullopt},
        {"launcher-v2.1.0+build", std::nullopt},
        {"launcher-v2.1.0 ", std::nullopt},
        {"launcher-v2.\xc3\xa9"
         "1.0",
         std::nullopt},
        {"Launcher-v2.1.0", std::nullopt},
        {"xlauncher-v2.1.0", std::nullopt},
        {"launcher-v3.1.0", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<Details> got = fennick::launcher::matchDirName(c.name);
        // Both sides must agree before either optional is dereferenced; a mismatch ends the test
        // at that case.
        ASSERT_EQ(got.has_value(), c.branchAndVersion.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->BranchName, c.branchAndVersion->first) << c.name;
        EXPECT_EQ(got->Version, c.branchAndVersion->second) << c.name;
    }
}

TEST(DirNameTest, DetailsFromPathUseTheLastElement) {
    // Capture has to begin before the call whose message is checked.
    auto log = testing_support::captureLog();
    fs::path path = fs::path("/games") / "launcher-v2--beta--2020.6";
    Details d = fennick::launcher::createDetailsFromPath(path);
    EXPECT_EQ(d, (Details{"2020.6", "beta", path}));
    EXPECT_TRUE(log->has(
        "launcher", orvane_log::Level::Debug,
        "Extracted version name `2020.6` and branch `beta` from path: `" + path.string() + "`"));
    // A name that does not match gives a wholly default Details, without even the path that was
    // passed in.
    EXPECT_EQ(fennick::launcher::createDetailsFromPath("/games/launcher-v2.5"), Details{});
}

class DiscoveryTest : public testing_support::TempDirTest {
protected:
    // Creates an installation directory whose metadata folder holds `appName`/version.
    fs::path install(const std::string& name, const std::string& appName) {
        // Directory name and application name are separate, so a test can make them disagree, such
        // as a beta folder holding the default application.
        fs::path path = dir / name;
        writeFile(path / ".zarn" / appName / "version", "1");
        return path;
    }
    // Set up with the fixture object, so messages from the whole test body are captured.
    std::shared_ptr<testing_support::LogCapture> log = testing_support::captureLog();
};

// Two application names are accepted per branch, "launcher-v2_1" and "launcher-v2", each with "-"
// and the branch appended when the branch is not empty. The match is strict both ways: a beta
// application is not valid for the default branch, nor the default one for beta.
TEST_F(DiscoveryTest, VerifyInstallationLooksForTheBranchesAppNames) {
    struct Case {
        const char* appName;
        const char* branch;
        bool valid;
    };
    const Case cases[] = {
        {"launcher-v2_1", "", true},          {"launcher-v2", "", true},
        {"launcher-v2_1-beta", "beta", true}, {"launcher-v2-beta", "beta", true},
        {"launcher-v2_1", "beta", false},     {"launcher-v2_1-beta", "", false},
        {"launcher-v3", "", false},
    };
    for (const Case& c : cases) {
        // Each case gets its own directory, since a version file left by an earlier case could
        // make a later one valid. The "inst-" names are not installation names, so the branch
        // comes from the argument alone.
        fs::path d = install(std::string("inst-") + c.appName + "-" + c.branch, c.appName);
        EXPECT_EQ(fennick::launcher::verifyInstallation(d, c.branch), c.valid)
            << c.appName << " / " << c.branch;
    }
}

TEST_F(DiscoveryTest, ApplicationFolderWithoutVersionFileIsNotAnInstallation) {
    fs::create_directories(dir / "d" / ".zarn" / "launcher-v2_1");
    EXPECT_FALSE(fennick::launcher::verifyInstallation(dir / "d", ""));
    EXPECT_TRUE(
        log->has("launcher", orvane_log::Level::Debug, "Could not find valid installation"));
    // A metadata "folder" that is a plain file holds nothing either.
    writeFile(dir / "e" / ".zarn", "");
    EXPECT_FALSE(fennick::launcher::verifyInstallation(dir / "e", ""));
}

TEST_F(DiscoveryTest, GetAllKeepsValidInstallationsInNameOrder) {
    install("launcher-v2.2020.6", "launcher-v2");
    install("launcher-v2.2020.10", "launcher-v2_1");
    install("launcher-v2--beta--2020.7", "launcher-v2_1-beta");
    install("launcher-v2--beta--2020.8", "launcher-v2_1");  // default app name in a beta folder
    install("launcher-v2.5", "launcher-v2");                // name does not match
    install("other", "launcher-v2");
    // The name is right and the application folder exists, but there is no version file, so this
    // one passes the name check and fails verification.
    fs::create_directories(dir / "launcher-v2.2020.9" / ".zarn" / "launcher-v2_1");
    writeFile(dir / "launcher-v2.2021.1", "a plain file");

    std::vector<Details> all = fennick::launcher::GetAll(dir.path());
    // The order is that of the names as text, not of the versions: "-" sorts before ".", which
    // puts beta first, and "2020.10" comes before "2020.6" because "1" is less than "6". Ordering
    // by version is left to SortGroupedDetails.
    std::vector<Details> expected = {
        {"2020.7", "beta", dir / "launcher-v2--beta--2020.7"},
        {"2020.10", "", dir / "launcher-v2.2020.10"},
        {"2020.6", "", dir / "launcher-v2.2020.6"},
    };
    EXPECT_EQ(all, expected);
    EXPECT_TRUE(
        log->has("launcher", orvane_log::Level::Debug, "Skipping file: launcher-v2.2021.1"));
    EXPECT_TRUE(log->has("launcher", orvane_log::Level::Debug,
                         "launcher-v2.5 has invalid dirname (false)"));
    EXPECT_TRUE(log->has("launcher", orvane_log::Level::Debug,
                         "launcher-v2.2020.9 does not have valid installation (false)"));
    // The count is taken before filtering: six calls to install, the directory without a version
    // file and the plain file make 8.
    EXPECT_TRUE(log->has("launcher", orvane_log::Level::Debug,
                         "Found 8 directories/files, checking whether they're valid launcher "
                         "installations"));
}

// A folder that cannot be listed is reported as a warning and an empty list, so callers see the
// same result as for a folder without installations.
TEST_F(DiscoveryTest, UnreadableDirectoryGivesNoInstallations) {
    fs::path missing = dir / "missing";
    EXPECT_TRUE(fennick::launcher::GetAll(missing).empty());
    EXPECT_TRUE(log->has("launcher", orvane_log::Level::Warning,
                         "Couldn't load directory containing launcher: " + missing.string()));
}

TEST_F(DiscoveryTest, BranchFileIsTrimmedOfBlanksLineFeedsAndTabsOnly) {
    struct Case {
        const char* content;
        const char* branch;
    };
    // Trimming works from both ends and stops at the first other character. In "beta\r\n" the line
    // feed goes and the carriage return stays, giving a branch that differs from "beta"; the blank
    // inside "be ta" is kept.
    const Case cases[] = {
        {"beta", "beta"}, {"beta\n", "beta"}, {" \t beta\t \n", "beta"}, {"beta\r\n", "beta\r"},
        {"", ""},         {"\n\n", ""},       {"be ta\n", "be ta"},
    };
    for (const Case& c : cases) {
        writeFile(dir / "beta_branch", c.content);
        EXPECT_EQ(fennick::launcher::branchFromDir(dir.path()), c.branch) << c.content;
    }
}

TEST_F(DiscoveryTest, MissingOrUnreadableBranchFileMeansTheDefaultBranch) {
    // A missing file is a normal state, logged at info level; a file that exists but cannot be
    // read gives the same empty branch with an error.
    EXPECT_EQ(fennick::launcher::branchFromDir(dir.path()), "");
    EXPECT_TRUE(log->has("launcher", orvane_log::Level::Info,
                         "Branch file `" + (dir / "beta_branch").string() + "` does not exist"));

    fs::create_directories(dir / "beta_branch");  // a folder cannot be read as a file
    EXPECT_EQ(fennick::launcher::branchFromDir(dir.path()), "");
    auto lines = log->lines();
    // The expected text stops after the line break because the reason that follows comes from the
    // system and can vary.
    std::string prefix =
        "[launcher] [ERROR] Unable to read `" + (dir / "beta_branch").string() + "`:\n";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(prefix) != std::string::npos;
    }));
}

TEST(GroupingTest, LatestVersionFallsBackToTheDefaultBranchOnly) {
    using fennick::launcher::Grouping;
    struct Case {
        const char* name;
        std::vector<Details> installations;
        std::string branch;
        // Each installation has a short made-up path, which identifies the chosen one; nullopt
        // means that none may be chosen.
        std::optional<std::string> chosenPath;
    };
    // Fallback goes one way, from a named branch without installations to the default branch. For
    // "beta" with 2.0, 2.1 and a default 3.0 the answer is 2.1, since a newer default version does
    // not compete. With "beta\r" the beta 2.0 is not matched, so the default 1.0 is taken.
    const std::vector<Case> cases = {
        {"default branch newest", {{"2020.5", "", "a"}, {"2020.6", "", "b"}}, "", "b"},
        {"named branch newest",
         {{"2.0", "beta", "a"}, {"3.0", "", "b"}, {"2.1", "beta", "c"}},
         "beta",
         "c"},
        {"missing branch falls back", {{"2020.5", "", "a"}, {"2020.6", "", "b"}}, "beta", "b"},
        {"default branch never takes a named one", {{"2.0", "beta", "a"}}, "", std::nullopt},
        {"other named branches never chosen", {{"2.0", "beta", "a"}}, "alpha", std::nullopt},
        {"carriage return in branch", {{"2.0", "beta", "a"}, {"1.0", "", "b"}}, "beta\r", "b"},
        {"nothing at all", {}, "", std::nullopt},
    };
    for (const Case& c : cases) {
        // The grouping is sorted newest first before the latest is asked for, the same order of
        // calls a user of these functions needs.
        Grouping sorted = fennick::launcher::SortGroupedDetails(
            fennick::launcher::GroupByBranchName(c.installations));
        std::optional<Details> chosen = fennick::launcher::GetLatestVersion(sorted, c.branch);
        ASSERT_EQ(chosen.has_value(), c.chosenPath.has_value()) << c.name;
        if (chosen) {
            EXPECT_EQ(chosen->Path, *c.chosenPath) << c.name;
        }
    }
}

// A branch that is present with an empty list must behave like an absent one, rather than have its
// first element read.
TEST(GroupingTest, EmptyGroupOfTheBranchFallsBack) {
    fennick::launcher::Grouping sorted = {{"beta", {}}, {"", {{"1.0", "", "a"}}}};
    auto chosen = fennick::launcher::GetLatestVersion(sorted, "beta");
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->Path, "a");
}

TEST(GroupingTest, GroupsKeepListOrderUntilSorted) {
    std::vector<Details> list = {{"1.0", "", "a"}, {"2.0", "beta", "b"}, {"3.0", "", "c"}};
    auto grouping = fennick::launcher::GroupByBranchName(list);
    // The size is checked before operator[] is used, since that would insert an empty group for a
    // missing key and hide the error.
    ASSERT_EQ(grouping.size(), 2u);
    EXPECT_EQ(grouping[""], (std::vector<Details>{list[0], list[2]}));
    auto sorted = fennick::launcher::SortGroupedDetails(grouping);
    // Sorting puts the newest first, so 3.0 now precedes 1.0.
    EXPECT_EQ(sorted[""], (std::vector<Details>{list[2], list[0]}));
    EXPECT_EQ(grouping[""].front(), list[0]);  // the input grouping is left as it was
}

class FsutilsTest : public testing_support::TempDirTest {};

TEST_F(FsutilsTest, ExistsIsFalseOnlyForMissingPaths) {
    writeFile(dir / "file", "x");
    fs::create_directories(dir / "folder");
    struct Case {
        fs::path path;
        bool exists;
    };
    // A path below a plain file counts as missing, just like one below a missing folder, although
    // the system reports a different error for it.
    const Case cases[] = {
        {dir / "file", true},
        {dir / "folder", true},
        {dir / "missing", false},
        {dir / "missing" / "child", false},
        {dir / "file" / "child", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fennick::fsutils::Exists(c.path), c.exists) << c.path;
    }
}

#ifndef _WIN32
// Permission bits cannot lock a folder on Windows, where access-control lists decide.
TEST_F(FsutilsTest, PathThatCannotBeInspectedCountsAsExisting) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
    fs::create_directories(dir / "locked");
    // Without search permission the lookup inside fails with a permission error, not with "not
    // found". The child was never created, yet the answer is true because its absence cannot be
    // established.
    fs::permissions(dir / "locked", fs::perms::none);
    EXPECT_TRUE(fennick::fsutils::Exists(dir / "locked" / "anything"));
    // Permissions are restored so that the folder can be opened again when the temporary tree is
    // cleaned up.
    fs::permissions(dir / "locked", fs::perms::owner_all);
}
#endif

// The program's own folder is meant, not the working directory. The check looks for the test
// binary by file name, so renaming that binary means changing this test.
TEST(FsutilsCurrentTest, NamesTheFolderOfThisTestProgram) {
    auto current = fennick::fsutils::Current();
    ASSERT_TRUE(current.has_value()) << current.error().message();
    EXPECT_TRUE(current->is_absolute());
#ifdef _WIN32
    EXPECT_TRUE(fs::exists(*current / "fennick_test.exe"));
#else
    EXPECT_TRUE(fs::exists(*current / "fennick_test"));
#endif
}

}  // namespace
