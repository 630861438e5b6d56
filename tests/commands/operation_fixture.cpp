/*
 * Prepares signed repositories and installations for the operation tests and runs the patch
 * operation on them. SetUp trusts the sandbox root key and starts the log capture before any test
 * body runs; TearDown resets both because they are set through free functions and would outlast
 * the fixture. A test builds a repository from a layout, may place an installation by hand, then
 * patches and compares tree() of the target with filesOf() the layout. Both of these describe
 * files in the same text form, so whole installations compare as maps.
 */
#include "tests/commands/operation_fixture.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include "tests/repo_builder/patch_archive.hpp"
#include "tests/repo_builder/signer.hpp"
#include "tests/repo_builder/stand_in.hpp"
#include "zarn/commands/patch.hpp"
#include "zarn/repository/connector.hpp"

namespace operation_test {

// A root that does not exist gives an empty map, just as an empty folder does, so a test that must
// tell the two apart has to check for existence itself.
std::map<std::string, std::string> tree(const fs::path& root, bool withMetadata) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    if (!fs::exists(root, ec)) return found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const std::string name = it->path().lexically_relative(root).generic_string();
        if (!withMetadata && (name == ".zarn" || name.starts_with(".zarn/"))) {
            // Entries below .zarn would be skipped by the prefix test anyway; switching off the
            // recursion saves walking through them.
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        // The link test has to come before the folder test, because is_directory() follows links
        // and would record a link to a folder as a folder.
        if (it->is_symlink()) {
            found[name] = "-> " + fs::read_symlink(it->path()).string();
            it.disable_recursion_pending();
        } else if (it->is_directory()) {
            found[name] = "<dir>";
        } else {
            found[name] = testing_support::readFile(it->path());
        }
    }
    return found;
}

void OperationTest::SetUp() {
    auto root = repo_builder::sandboxRootKey();
    ASSERT_TRUE(root) << root.error().message();
    zarn_repository::SetRootPublicKey(*root);
    log = testing_support::captureLog();
}

void OperationTest::TearDown() {
    zarn_repository::SetRootPublicKey("");
    orvane_log::setOutput(nullptr);
}

repo_builder::RepoLayout OperationTest::exampleSpec() const {
    repo_builder::RepoLayout layout = repo_builder::ExampleRepo();
    // Each installer appends its own dependency path and its arguments to one shared log, so
    // runtime started with --quiet leaves the line "runtime --quiet".
    for (auto& version : layout.versions) {
        for (auto& dependency : version.dependencies) {
            dependency.files = repo_builder::standInFiles(
                "install",
                repo_builder::step({"append", installsLog().string(), dependency.path + " $*"}));
        }
    }
    return layout;
}

// The assertion needs a void function and returns only from this one; after a failed build the
// calling test carries on.
void OperationTest::build(const repo_builder::RepoLayout& layout, const fs::path& root) {
    auto built = repo_builder::Build(layout, root);
    ASSERT_TRUE(built) << built.error().message();
}

void OperationTest::installByHand(const repo_builder::RepoLayout& layout,
                                  const std::string& version, const fs::path& t,
                                  const std::string& app) {
    // Only the signed manifests and the key are needed, no patches.
    const fs::path signedRepo = dir / ("signed-" + app);
    // A second call for the same application must not find the manifests of an earlier layout.
    fs::remove_all(signedRepo);
    repo_builder::RepoLayout manifestsOnly = layout;
    manifestsOnly.patches.clear();
    build(manifestsOnly, signedRepo);
    for (const auto& v : layout.versions) {
        if (v.name != version) continue;
        for (const auto& file : v.files) {
            if (!file.linkTarget.empty()) {
                // create_symlink makes no parent folders, so a link listed before its folder would
                // fail without this.
                fs::create_directories((t / file.path).parent_path());
                fs::create_symlink(file.linkTarget, t / file.path);
            } else if (file.directory) {
                fs::create_directories(t / file.path);
            } else {
                testing_support::writeFile(t / file.path, file.content);
                if (file.executable) {
                    fs::permissions(t / file.path, fs::perms::owner_exec, fs::perm_options::add);
                }
            }
        }
    }
    const fs::path meta = t / ".zarn" / app;
    fs::create_directories(meta / version / "complete");
    fs::create_directories(meta / "_keys");
    for (const char* name : {"manifest", "manifest.asc"}) {
        fs::copy_file(signedRepo / version / "complete" / name, meta / version / "complete" / name);
    }
    fs::copy_file(signedRepo / "_keys" / "public.gpg", meta / "_keys" / "public.gpg");
    testing_support::writeFile(meta / "version", version);
}

options::PatchOptions OperationTest::patchOptions(const std::string& version) const {
    options::PatchOptions o;
    o.AppName = APP;
    o.Repository = repo().string();
    o.RepositoryType = "local";
    o.TargetDirectory = target().string();
    o.TargetVersion = version;
    o.XDeltaPath = repo_builder::xdeltaProgram();
    return o;
}

core::Status OperationTest::patch(options::PatchOptions options,
                                  const std::shared_ptr<const core::CancelContext>& cancel) {
    // Nobody reads the queues while the operation runs, so they must hold everything it reports.
    auto patchQueue = core::makeQueue<progress::PatchProgress>(1'000'000);
    auto fileQueue = core::makeQueue<progress::FileProgress>(1'000'000);
    ::testing::internal::CaptureStdout();  // what xdelta3 and the installers print
    // Without a cancel context the token is a default one, which can never be asked to stop.
    auto result = commands::ExecutePatch(&options, "",
                                         {.Files = fileQueue,
                                          .Cancel = cancel ? cancel->token() : std::stop_token(),
                                          .Overall = patchQueue});
    ::testing::internal::GetCapturedStdout();
    // Both queues have to be closed on return whether the operation succeeded or failed.
    EXPECT_TRUE(patchQueue->closed() && fileQueue->closed());
    if (!result) std::cerr << "patch: " << result.error().message() << "\n";
    return result;
}

std::string OperationTest::installedVersion(const fs::path& t, const std::string& app) const {
    auto connector = zarn_repository::NewPlainRepository(app, t.string());
    auto version = connector.ReadVersion();
    // A read error is folded into the returned text, so a comparison with a version fails and
    // shows the reason.
    return version ? *version : "error: " + version.error().message();
}

std::map<std::string, std::string> OperationTest::filesOf(const repo_builder::RepoLayout& layout,
                                                          const std::string& version) {
    std::map<std::string, std::string> files;
    for (const auto& v : layout.versions) {
        if (v.name != version) continue;
        for (const auto& file : v.files) {
            // The link target is looked at first, in the same order as in tree(). Folders appear
            // only if the layout lists them, so a layout has to name its folders for the two maps
            // to match.
            files[file.path] = !file.linkTarget.empty() ? "-> " + file.linkTarget
                               : file.directory         ? "<dir>"
                                                        : file.content;
        }
    }
    return files;
}

}  // namespace operation_test
