#pragma once
// A fixture for tests against a real signed repository: each test gets the sample repository
// (`repoSpec`, changed by the test as needed, then build()) under dir/repo, an empty target folder
// and the sandbox root key trusted until it ends.

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/repo_builder/repo_builder.hpp"
#include "tests/repo_builder/signer.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/repository/connector.hpp"

namespace repo_builder {

class RepositoryTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        auto root = sandboxRootKey();
        ASSERT_TRUE(root) << root.error().message();
        zarn_repository::SetRootPublicKey(*root);
        repoSpec = SampleRepo();
    }
    void TearDown() override { zarn_repository::SetRootPublicKey(""); }

    void build() {
        auto st = Build(repoSpec, repo());
        ASSERT_TRUE(st) << st.error().message();
    }

    std::filesystem::path repo() const { return dir / "repo"; }
    std::filesystem::path target() const { return dir / "target"; }
    std::filesystem::path appFolder() const { return target() / ".zarn" / "app"; }

    RepoLayout repoSpec;
};

}  // namespace repo_builder
