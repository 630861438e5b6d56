// Seeded random version chains, published with zip and folder patches, checked by applying every
// patch with zarn's own engine (verify --deep), then installed and updated step by step by zarn's
// patch operation from a local repository and over HTTP: after every step the installation
// equals the version folder (content, owner permissions, links).

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/commands/operation_fixture.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/repo_builder/folder_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;

constexpr int VERSIONS = 4;

class RoundTripTest : public operation_test::OperationTest,
                      public testing::WithParamInterface<unsigned> {
protected:
    fs::path folder(int v) const { return dir / fmt::format("v{}", v); }
    std::string name(int v) const { return fmt::format("1.{}", v); }

    // Publishes VERSIONS versions; patch i-1 -> i alternates between zip and folder.
    void publishChain() {
        std::mt19937 rng(GetParam());
        Model model = randomVersion(rng);
        const std::string repository = repo().string();
        for (int v = 0; v < VERSIONS; ++v) {
            if (v > 0) model = nextVersion(model, rng);
            writeModel(model, folder(v));
            const char* form = (GetParam() + v) % 2 == 0 ? "zip" : "folder";
            auto r = publish(signedBy({"add-version", repository, name(v), folder(v).string(),
                                       "--form", form, "--jobs", "2"}));
            ASSERT_EQ(r.code, 0) << r.err;
            if (v == 0) continue;
            auto makePatch = [&](const char* patchForm) {
                return publish(
                    signedBy({"make-patch", repository, folder(v - 1).string(), name(v - 1),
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

    // Installs 1.0 into an empty folder, then updates through every patch of the chain.
    void installAndUpdate(const std::string& repository, const std::string& type) {
        fs::remove_all(target());
        for (int v = 0; v < VERSIONS; ++v) {
            auto options = patchOptions(name(v));
            options.Repository = repository;
            options.RepositoryType = type;
            ASSERT_TRUE(patch(options)) << type << ": patching to " << name(v);
            EXPECT_EQ(installedVersion(target()), name(v));
            auto differences = compareFolders(folder(v), target());
            EXPECT_TRUE(differences.empty()) << type << ", version " << name(v) << ":\n"
                                             << fmt::format("{}", fmt::join(differences, "\n"));
        }
    }
};

TEST_P(RoundTripTest, PublishedChainsInstallAndUpdateExactly) {
    ASSERT_NO_FATAL_FAILURE(publishChain());
    auto r = publish({"verify", repo().string(), "--root", sandboxRootKey().string(), "--deep"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;

    ASSERT_NO_FATAL_FAILURE(installAndUpdate(repo().string(), "local"));
    repo_builder::FolderServer server(repo());
    ASSERT_NO_FATAL_FAILURE(installAndUpdate(server.url(), "url"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RoundTripTest, testing::Range(1u, 25u));

}  // namespace
