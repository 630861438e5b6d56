// Patch size from the sizes of the repository metadata: direct patches, first installs with
// dependencies, fallbacks, negative results and unknown versions.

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

TEST_F(PatchSize, FromTheMetadataSizes) {
    build(sizedSpec());
    struct Case {
        std::string name;
        std::string installed;  // empty: nothing installed
        std::string target;
        std::int64_t expected;
    };
    const Case cases[] = {
        // (1000 packed + 3000 unpacked + 10000 - 9000) * 1.03, plus the new dependency.
        {"direct patch", "1.0", "1.1", 5150 + 500},
        // 500 + (2000 + 10000) * 1.03: a full install is not counted unpacked.
        {"first install with a dependency", "", "1.1", 500 + 12360},
        // (100 + 100 + 100 - 10000) * 1.03 = -9991: returned as it is.
        {"much smaller target", "1.1", "0.1", -9991},
        // No patch from 0.1 to 1.0: counted as a first install, (4000 + 9000) * 1.03.
        {"no direct patch", "0.1", "1.0", 13390},
        // The installed version is no longer listed: a first install again.
        {"withdrawn installed version", "0.0.9", "1.0", 13390},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a target folder; otherwise the first install would still see
        // version 1.0 from the case before it.
        std::filesystem::remove_all(target());
        if (!c.installed.empty()) installed(c.installed);
        auto result = size(c.target);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.expected);
        // The log keeps growing over the cases, so the last information line is the one that
        // belongs to this run.
        auto info = log->messages("zarn", Level::Info);
        EXPECT_EQ(info.back(), fmt::format("Done getting patch size: {} bytes", c.expected));
    }
    EXPECT_NE(log->all().find("[WARNING] Version 0.0.9 no longer exists according to the repo, "
                              "assuming full new download"),
              std::string::npos);
}

// Entry 2 is version 1.1. Without its dependencies only the patch part is left: (1000 + 3000 +
// 10000 - 9000) * 1.03 = 5150.
TEST_F(PatchSize, TheWorkedExampleWithoutDependencies) {
    auto layout = sizedSpec();
    layout.versions[2].dependencies.clear();
    build(layout);
    installed("1.0");
    auto result = size("1.1");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, 5150);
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
