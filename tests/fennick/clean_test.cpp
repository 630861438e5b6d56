/*
 * Checks how old launcher installations are chosen and removed, and that starting one without an
 * executable fails. The selection tests work on made-up Details and touch no files:
 * GroupByBranchName and SortGroupedDetails prepare the groups from which GetVersionsToClean picks.
 * The CleanTest cases use real paths in a temporary directory, and those for Clean look at what is
 * left on disk, at the returned errors or at the captured log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fennick/cfg/cfg.hpp"
#include "fennick/launcher/start.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using fennick::launcher::Details;

namespace {

// Installations named by path "<branch>/<version>" so that results read easily.
Details inst(const std::string& branch, const std::string& version) {
    // Details takes the version first, the reverse of this function's arguments. The default
    // branch has an empty name, so its paths start with a slash, as in /1.1.
    return {version, branch, branch + "/" + version};
}

// A set ignores order and duplicates; a test that cares about either must check the list itself.
std::set<std::string> paths(const std::vector<Details>& list) {
    std::set<std::string> out;
    for (const auto& d : list) out.insert(d.Path.string());
    return out;
}

TEST(VersionsToCleanTest, KeepsTheStartedAndThePreviousOfItsBranch) {
    struct Case {
        const char* name;
        std::vector<Details> installations;
        Details started;
        std::set<std::string> removed;
    };
    // With 1.4 of the default branch started, 1.4 and 1.3 stay while 1.2, 1.1 and both beta
    // versions go. With beta 2.7 started, 2.7 and 2.6 stay, 2.5 goes, and the default and alpha
    // branches are left alone.
    const std::vector<Case> cases = {
        {"default branch removes older defaults and every named branch",
         {inst("", "1.1"), inst("", "1.2"), inst("", "1.3"), inst("", "1.4"), inst("beta", "2.0"),
          inst("beta", "2.1")},
         inst("", "1.4"),
         {"/1.2", "/1.1", "beta/2.0", "beta/2.1"}},
        {"named branch removes only its own older ones",
         {inst("beta", "2.5"), inst("beta", "2.6"), inst("beta", "2.7"), inst("", "1.1"),
          inst("", "1.2"), inst("", "1.3"), inst("alpha", "0.1")},
         inst("beta", "2.7"),
         {"beta/2.5"}},
        {"fallback to default removes other branches",
         {inst("", "1.1"), inst("", "1.2"), inst("", "1.3"), inst("alpha", "0.1")},
         inst("", "1.3"),
         {"/1.1", "alpha/0.1"}},
        {"two of the default branch stay", {inst("", "1.1"), inst("", "1.2")}, inst("", "1.2"), {}},
        {"two of a named branch stay",
         {inst("beta", "1.1"), inst("beta", "1.2"), inst("", "0.9")},
         inst("beta", "1.2"),
         {}},
        {"one installation", {inst("", "1.1")}, inst("", "1.1"), {}},
    };
    for (const Case& c : cases) {
        auto sorted = fennick::launcher::SortGroupedDetails(
            fennick::launcher::GroupByBranchName(c.installations));
        auto result = fennick::launcher::GetVersionsToClean(sorted, c.started);
        EXPECT_EQ(paths(result), c.removed) << c.name;
        // paths drops duplicates, so only the size reveals an installation listed twice.
        EXPECT_EQ(result.size(), c.removed.size()) << c.name << ": listed twice";
    }
}

TEST(VersionsToCleanTest, NamedBranchListsItsOldOnesNewestFirst) {
    std::vector<Details> list = {inst("beta", "2.1"), inst("beta", "2.4"), inst("beta", "2.2"),
                                 inst("beta", "2.3")};
    auto sorted = fennick::launcher::SortGroupedDetails(fennick::launcher::GroupByBranchName(list));
    auto result = fennick::launcher::GetVersionsToClean(sorted, inst("beta", "2.4"));
    // 2.4 is the started one and 2.3 the one before it, so both stay.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].Version, "2.2");
    EXPECT_EQ(result[1].Version, "2.1");
}

class CleanTest : public testing_support::TempDirTest {
protected:
    std::shared_ptr<testing_support::LogCapture> log = testing_support::captureLog();
};

TEST_F(CleanTest, RemovesEachDirectoryAndGoesOnAfterFailures) {
    testing_support::writeFile(dir / "a" / ".zarn" / "launcher-v2" / "version", "1");
    testing_support::writeFile(dir / "b" / "Orvane Launcher", "x");
#ifdef _WIN32
    // A folder holding an open file cannot be removed on Windows, whoever runs the test. (A name
    // too long for the file system is no error there: it merely does not exist.)
    fs::path unremovable1 = dir / "held1";
    fs::path unremovable2 = dir / "held2";
    testing_support::writeFile(unremovable1 / "open", "x");
    testing_support::writeFile(unremovable2 / "open", "x");
    // The streams must stay open until Clean has returned; once closed, they would no longer keep
    // the folders from being removed.
    std::ifstream hold1(unremovable1 / "open");
    std::ifstream hold2(unremovable2 / "open");
#else
    // A name longer than any file system allows cannot be removed, whoever runs the test.
    fs::path unremovable1 = dir / std::string(300, 'x');
    fs::path unremovable2 = dir / std::string(300, 'y');
#endif
    // The failures stand second and last, so b disappears only if Clean goes on after the first
    // one.
    std::vector<Details> list = {{"1", "", dir / "a"},
                                 {"2", "", unremovable1},
                                 {"3", "", dir / "b"},
                                 {"4", "", unremovable2}};

    std::vector<core::Error> errors = fennick::launcher::Clean(list);

    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "b"));
    // Errors come in list order and only for the failures, so their indexes differ from those in
    // list.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].message().find(unremovable1.string()), std::string::npos);
    EXPECT_NE(errors[1].message().find(unremovable2.string()), std::string::npos);
    // The removal is logged for the two failing entries as well.
    for (const Details& d : list) {
        EXPECT_TRUE(log->has("launcher", orvane_log::Level::Info,
                             "Removing launcher instance: " + d.Path.string()));
    }
}

TEST_F(CleanTest, MissingDirectoryIsNoFailure) {
    EXPECT_TRUE(fennick::launcher::Clean({{"1", "", dir / "gone"}}).empty());
}

#ifndef _WIN32
// Not on Windows: the C++ library there cannot make symbolic links, and Wine only pretends to.
TEST_F(CleanTest, LinkedInstallationLosesOnlyItsLink) {
    testing_support::writeFile(dir / "real" / "keep", "x");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_TRUE(fennick::launcher::Clean({{"1", "", dir / "link"}}).empty());
    // symlink_status looks at the link itself; a plain exists would follow it and also report
    // false for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists(dir / "real" / "keep"));
}
#endif

TEST_F(CleanTest, StartWithoutExecutableFailsWithItsPath) {
    fs::create_directories(dir / "launcher-v2.1.0");
    // The folder exists but is empty. Its name does not match the version 1.0, so the path in the
    // message has to come from Path.
    auto started = fennick::launcher::Start({"1.0", "", dir / "launcher-v2.1.0"}, {});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(),
              "Executable file not found under " +
                  (dir / "launcher-v2.1.0" / fennick::cfg::LauncherExecutable).string());
}

}  // namespace
