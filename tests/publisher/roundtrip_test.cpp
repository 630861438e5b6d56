// Seeded random version chains, published with zip and folder patches and checked by applying
// every patch with zarn's own engine (verify --deep).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;

constexpr int VERSIONS = 4;

class RoundTripTest : public testing::TestWithParam<unsigned> {
protected:
    testing_support::TempDir dir;

    fs::path folder(int v) const { return dir / fmt::format("v{}", v); }
    std::string name(int v) const { return fmt::format("1.{}", v); }

    // Publishes VERSIONS versions; patch i-1 -> i alternates between zip and folder.
    void publishChain() {
        std::mt19937 rng(GetParam());
        Model model = randomVersion(rng);
        const std::string repo = (dir / "repo").string();
        for (int v = 0; v < VERSIONS; ++v) {
            if (v > 0) model = nextVersion(model, rng);
            writeModel(model, folder(v));
            const char* form = (GetParam() + v) % 2 == 0 ? "zip" : "folder";
            auto r = publish(signedBy(
                {"add-version", repo, name(v), folder(v).string(), "--form", form, "--jobs", "2"}));
            ASSERT_EQ(r.code, 0) << r.err;
            if (v == 0) continue;
            auto makePatch = [&](const char* patchForm) {
                return publish(
                    signedBy({"make-patch", repo, folder(v - 1).string(), name(v - 1),
                              folder(v).string(), name(v), "--form", patchForm, "--jobs", "2"}));
            };
            r = makePatch(form);
            // A link to a folder that becomes a folder with content needs the link's entry and
            // entries below it, which only a zip can hold; the tool says so.
            if (r.code != 0 && r.err.find("make it as a zip archive") != std::string::npos) {
                r = makePatch("zip");
            }
            ASSERT_EQ(r.code, 0) << r.err;
        }
    }
};

TEST_P(RoundTripTest, EveryPatchLeadsToItsVersion) {
    ASSERT_NO_FATAL_FAILURE(publishChain());
    auto r =
        publish({"verify", (dir / "repo").string(), "--root", sandboxRootKey().string(), "--deep"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RoundTripTest, testing::Range(1u, 25u));

}  // namespace
