// Patch size as the patch run's choice of patch makes it: direct patches, first installs with
// dependencies, fallbacks, a much smaller target and unknown versions. What the count holds is
// tested in disk_room_test, and against a real file system in disk_space_test.

#include <gtest/gtest.h>

#include "tests/commands/operation_fixture.hpp"
#include "zarn/commands/patch_size.hpp"

namespace operation_test {
namespace {

using orvane_log::Level;

// The repositories here declare their sizes as plain round numbers, so each expected result can be
// worked out by hand. Only the metadata matters: no test applies a patch.
class PatchSize : public OperationTest {
protected:
    // Versions 1.0 (complete 9000), 1.1 (complete 10000, a dependency of 500 bytes) and 0.1 (small,
    // complete 100); patches -1 to each and 1.0 to 1.1 (packed 1000, unpacked 3000).
    static repo_builder::RepoLayout sizedSpec() {
        repo_builder::RepoLayout layout;
        // The dependency named other has neither a program nor a stated size, and the expected
        // totals count just the 500 bytes of runtime.
        layout.versions = {
            {.name = "0.1", .completeSize = "100"},
            {.name = "1.0", .completeSize = "9000"},
            {.name = "1.1",
             .completeSize = "10000",
             .dependencies = {{.path = "runtime",
                               .exePath = "runtime/setup",
                               .files = {{"setup", "x"}},
                               .dependencySize = "500"},
                              {.path = "other", .hasExe = false}}},
        };
        // There is deliberately no entry from 0.1 to 1.0, which makes that update take the sizes
        // of the patch from -1 instead.
        layout.patches = {
            {.from = "-1", .to = "0.1", .sizePacked = "50", .sizeUnpacked = "100"},
            {.from = "-1", .to = "1.0", .sizePacked = "4000", .sizeUnpacked = "9000"},
            {.from = "-1", .to = "1.1", .sizePacked = "2000", .sizeUnpacked = "10000"},
            {.from = "1.0", .to = "1.1", .sizePacked = "1000", .sizeUnpacked = "3000"},
            {.from = "1.1", .to = "0.1", .sizePacked = "100", .sizeUnpacked = "100"},
        };
        // 1.1 stands last and is also the version that the newest flag leads to in
        // AlreadyThereIsZero.
        layout.versionOrder = std::vector<std::string>{"0.1", "1.0", "1.1"};
        return layout;
    }

    // Runs the calculation with the given target and checks that both queues are closed
    // afterwards, on errors too. The options are filled by position, so a field inserted into the
    // struct would shift the values after it.
    core::Result<std::int64_t> size(const std::string& version, bool newest = false) {
        options::PatchSizeOptions o{APP,     repo().string(), "local", target().string(),
                                    version, newest,          ""};
        auto patchQueue = core::makeQueue<progress::PatchProgress>(10000);
        auto fileQueue = core::makeQueue<progress::FileProgress>(10000);
        auto result =
            commands::CalculatePatchSize(&o, "", {.Files = fileQueue, .Overall = patchQueue});
        EXPECT_TRUE(patchQueue->closed() && fileQueue->closed());
        return result;
    }

    // The version file alone is enough to stand for an installation, since the sizes come from the
    // repository and not from the installed files.
    void installed(const std::string& version) {
        testing_support::writeFile(appFolder(target()) / "version", version);
    }
};

// The count follows the patch run's choice of patch: a version the installed one has no patch
// from, or an installed version the repository no longer lists, is counted as the full install
// the run falls back to; a much smaller target still needs room for its download.
TEST_F(PatchSize, CountsThePatchTheRunWouldTake) {
    build(sizedSpec());
    const auto sizeFrom = [&](const std::string& installedVersion, const std::string& version) {
        std::filesystem::remove_all(target());
        if (!installedVersion.empty()) installed(installedVersion);
        auto result = size(version);
        EXPECT_TRUE(result) << result.error().message();
        auto info = log->messages("zarn", Level::Info);
        EXPECT_EQ(info.back(),
                  fmt::format("Done getting patch size: {} bytes", result.value_or(0)));
        return result.value_or(-1);
    };
    const std::int64_t firstInstall = sizeFrom("", "1.0");
    EXPECT_GT(firstInstall, 0);
    EXPECT_EQ(sizeFrom("0.1", "1.0"), firstInstall);    // no patch from 0.1 to 1.0
    EXPECT_EQ(sizeFrom("0.0.9", "1.0"), firstInstall);  // 0.0.9 is no longer listed
    EXPECT_GE(sizeFrom("1.1", "0.1"), 0);               // much smaller, never negative
    EXPECT_GT(sizeFrom("1.0", "1.1"), 0);
    EXPECT_NE(log->all().find("[WARNING] Version 0.0.9 no longer exists according to the repo, "
                              "assuming full new download"),
              std::string::npos);
    // Counting leaves nothing of the target version in the application folder.
    EXPECT_FALSE(fs::exists(appFolder(target()) / "1.1"));
}

// The installers the target version adds are counted at the size the metadata gives them,
// outside the margin; a first install and an update both add them.
TEST_F(PatchSize, NewDependenciesAddTheirSize) {
    auto without = sizedSpec();
    without.versions[2].dependencies.clear();
    for (const std::string installedVersion : {"", "1.0"}) {
        SCOPED_TRACE(installedVersion.empty() ? "first install" : "update");
        std::int64_t sizes[2] = {};
        for (int withDependency = 0; withDependency < 2; ++withDependency) {
            fs::remove_all(repo());
            build(withDependency ? sizedSpec() : without);
            fs::remove_all(target());
            if (!installedVersion.empty()) installed(installedVersion);
            auto result = size("1.1");
            ASSERT_TRUE(result) << result.error().message();
            sizes[withDependency] = *result;
        }
        EXPECT_EQ(sizes[1] - sizes[0], 500);
    }
}

TEST_F(PatchSize, AlreadyThereIsZero) {
    build(sizedSpec());
    installed("1.1");
    // The second pass names no version and lets the newest flag choose; it must arrive at 1.1 as
    // well and end the same way.
    for (bool newest : {false, true}) {
        auto result = size(newest ? "" : "1.1", newest);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, 0);
    }
    auto info = log->messages("zarn", Level::Info);
    // One line from each of the two passes.
    EXPECT_EQ(std::count(info.begin(), info.end(), "Already at 1.1, patch size is zero"), 2);
}

// Nothing is installed here, so the error comes from the target alone and not from a missing patch
// between two versions.
TEST_F(PatchSize, UnknownTargetVersion) {
    build(sizedSpec());
    auto result = size("9.9");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "target version 9.9 does not exist");
}

}  // namespace
}  // namespace operation_test
