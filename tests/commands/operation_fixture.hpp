#pragma once
// Shared set-up of the operation tests: a signed repository with real patches built per test,
// the sandbox root trusted, the log captured, an installation made by hand, and the calls of the
// operations with progress queues that never fill up.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/core/cancel.hpp"
#include "common/core/error.hpp"
#include "tests/repo_builder/repo_builder.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/options/options.hpp"

namespace operation_test {

namespace fs = std::filesystem;

inline constexpr const char* APP = "game";

// Regular files (with content), links ("-> target") and folders ("<dir>") below `root`, by
// relative path; the metadata folder is left out unless `withMetadata`.
std::map<std::string, std::string> tree(const fs::path& root, bool withMetadata = false);

class OperationTest : public testing_support::TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The example repository, with an installer that records its arguments in installsLog().
    repo_builder::RepoLayout exampleSpec() const;
    void build(const repo_builder::RepoLayout& layout, const fs::path& root);
    void build(const repo_builder::RepoLayout& layout) { build(layout, repo()); }

    // Places version `version` of `layout` into `target` as an installation of `app` would look:
    // its files, the signed complete manifest, the repository key and the version file.
    void installByHand(const repo_builder::RepoLayout& layout, const std::string& version,
                       const fs::path& target, const std::string& app = APP);

    options::PatchOptions patchOptions(const std::string& version) const;
    core::Status patch(options::PatchOptions options,
                       const std::shared_ptr<const core::CancelContext>& cancel = nullptr);
    std::string installedVersion(const fs::path& target, const std::string& app = APP) const;
    // The files the version has in `layout`, as tree() shows them.
    static std::map<std::string, std::string> filesOf(const repo_builder::RepoLayout& layout,
                                                      const std::string& version);

    fs::path repo() const { return dir / "repo"; }
    fs::path target() const { return dir / "game"; }
    fs::path appFolder(const fs::path& t) const { return t / ".zarn" / APP; }
    fs::path installsLog() const { return dir / "installs.log"; }

    std::shared_ptr<testing_support::LogCapture> log;
};

}  // namespace operation_test
