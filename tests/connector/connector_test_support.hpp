#pragma once
// Shared pieces of the connector tests: a fixture that builds a signed repository and trusts the
// sandbox root key, and helpers that drain progress queues.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/progress/progress.hpp"
#include "orvane-log/log.hpp"
#include "tests/repo_builder/repo_builder.hpp"
#include "tests/repo_builder/signer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/repository/connector.hpp"

namespace connector_test {

namespace fs = std::filesystem;

template <class T>
std::vector<T> drain(const core::QueuePtr<T>& queue) {
    queue->close();
    std::vector<T> out;
    while (auto item = queue->receive()) out.push_back(*item);
    return out;
}

inline std::vector<std::string> filenames(const std::vector<progress::FileProgress>& records) {
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.Filename);
    return names;
}

// Each test gets a freshly built sample repository under dir/repo and an empty target folder.
class RepositoryTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        auto root = repo_builder::sandboxRootKey();
        ASSERT_TRUE(root) << root.error().message();
        repository::SetRootPublicKey(*root);
        repoSpec = repo_builder::SampleRepo();
    }
    void TearDown() override { repository::SetRootPublicKey(""); }

    void build() {
        auto st = repo_builder::Build(repoSpec, repo());
        ASSERT_TRUE(st) << st.error().message();
    }

    fs::path repo() const { return dir / "repo"; }
    fs::path target() const { return dir / "target"; }
    fs::path appFolder() const { return target() / ".zarn" / "app"; }

    repo_builder::RepoLayout repoSpec;
};

}  // namespace connector_test
