// What zarn-publish does with a folder it cannot publish as it is and with a verb that fails
// half-way: every refused path named in one run, the repository left as it was (a new one not
// made at all), and links out of the version folder copied in on request and installed by zarn.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "tests/commands/operation_fixture.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;
using testing_support::readFile;
using testing_support::writeFile;

class PublishFailureTest : public operation_test::OperationTest {
protected:
    fs::path folder(const std::string& version) const { return dir / ("v" + version); }

    CliResult addVersion(const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"add-version", repo().string(), version,
                                      folder(version).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(signedBy(args));
    }
    CliResult makePatch(const std::string& from, const std::string& to,
                        std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"make-patch", repo().string(),     folder(from).string(),
                                      from,         folder(to).string(), to};
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(signedBy(args));
    }
    CliResult verify() {
        return publish({"verify", repo().string(), "--root", sandboxRootKey().string(), "--deep"});
    }
    // Installs or updates to `version` from the repository with zarn's patch operation.
    void install(const std::string& version) {
        auto options = patchOptions(version);
        options.Repository = repo().string();
        options.RepositoryType = "local";
        ASSERT_TRUE(patch(options)) << log->all();
        EXPECT_EQ(installedVersion(target()), version);
    }
};

// Three links out of the folder and an entry of a kind zarn cannot install: all four are named,
// with the option that follows the links, and nothing is written.
TEST_F(PublishFailureTest, AddVersionNamesEveryRefusedPathInOneRun) {
    writeModel(V1, folder("1.0"));
    writeFile(dir / "build" / "shared.dat", "shared");
    fs::create_symlink("../build/shared.dat", folder("1.0") / "a-shared.dat");
    fs::create_symlink("../../build", folder("1.0") / "data" / "b-build");
    fs::create_symlink("../build/shared.dat", folder("1.0") / "c-shared.dat");
#ifdef _WIN32
    writeFile(folder("1.0") / " unsupported", "x");
    const std::string unsupported = "path ` unsupported` begins or ends with white space";
#else
    ASSERT_EQ(::mkfifo((folder("1.0") / "unsupported").c_str(), 0644), 0);
    const std::string unsupported = "`unsupported` is neither a file, a folder nor a symbolic link";
#endif
    auto r = addVersion("1.0");
    EXPECT_EQ(r.code, 1);
    const std::string hint = "outside the version folder (--follow-outside-links copies";
    for (const std::string& expected :
         {"symbolic link `a-shared.dat` points to `../build/shared.dat`, " + hint,
          "symbolic link `data/b-build` points to `../../build`, " + hint,
          "symbolic link `c-shared.dat` points to `../build/shared.dat`, " + hint, unsupported,
          std::string("\n4 paths refused\n")}) {
        EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\nin:\n" << r.err;
    }
    EXPECT_FALSE(fs::exists(repo()));
}

// Failures that come after the complete manifest (and with followed links, the copied version)
// were written: a dependency whose installer is missing, found before its files are copied, and
// one with a link to a folder, found while they are copied.
struct LateFailure {
    const char* name;
    const char* dependencies;  // the dependency description
    const char* message;
};

class LateFailureTest : public PublishFailureTest, public testing::WithParamInterface<LateFailure> {
protected:
    // The second version, with a link out of its folder that --follow-outside-links copies in,
    // and its dependencies.
    void prepare() {
        writeModel(V2, folder("1.1"));
        writeFile(dir / "deps" / "runtime" / "a-readme.txt", "read me");
        writeFile(dir / "deps" / "runtime" / "c-folder" / "data", "data");
#ifndef _WIN32
        // Wine cannot make symbolic links: there the version has none to copy in, and the case
        // that needs the dependency's link is left out (tests/CMakeLists.txt).
        writeFile(dir / "build" / "shared.dat", "shared");
        fs::create_symlink("../build/shared.dat", folder("1.1") / "shared.dat");
        fs::create_symlink("c-folder", dir / "deps" / "runtime" / "b-link");
#endif
        writeFile(dir / "deps" / "runtime" / "setup.exe", "installer");
        writeFile(dir / "deps.json", GetParam().dependencies);
    }
    std::vector<std::string> args() const {
        return {"--follow-outside-links", "--dependencies", (dir / "deps.json").string()};
    }
};

TEST_P(LateFailureTest, LeavesNoNewRepository) {
    prepare();
    auto r = addVersion("1.1", args());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(repo()));
}

TEST_P(LateFailureTest, LeavesAnExistingRepositoryByteForByte) {
    writeModel(V1, folder("1.0"));
    ASSERT_EQ(addVersion("1.0").code, 0);
    const auto before = servedFiles(repo());
    prepare();
    auto r = addVersion("1.1", args());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_TRUE(servedFiles(repo()) == before) << "the repository changed";
    r = verify();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, LateFailureTest,
    testing::Values(
        LateFailure{
            "MissingInstaller",
            R"([{"path": "runtime", "folder": "deps/runtime", "exePath": "runtime/no.exe"}])",
            "not a file of"},
        LateFailure{
            "FolderLinkInDependency",
            R"([{"path": "runtime", "folder": "deps/runtime", "exePath": "runtime/setup.exe"}])",
            "a link to a folder cannot be part of a dependency"}),
    [](const auto& info) { return std::string(info.param.name); });

// The copy of a version that a killed run with --follow-outside-links leaves goes with prune.
TEST_F(PublishFailureTest, PruneRemovesALeftOverCopyOfAVersion) {
    writeModel(V1, folder("1.0"));
    ASSERT_EQ(addVersion("1.0").code, 0);
    writeFile(repo() / ".stage-123" / "version" / "bin" / "game", "copy");
    auto r = publish({"prune", repo().string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "removed .stage-123\n");
    EXPECT_FALSE(fs::exists(repo() / ".stage-123"));
    EXPECT_TRUE(fs::exists(repo() / "1.0" / "complete" / "manifest"));
}

// A make-patch that fails leaves the earlier patch of the pair and no half-made one.
TEST_F(PublishFailureTest, AFailedMakePatchKeepsTheEarlierPatch) {
    writeModel(V1, folder("1.0"));
    writeModel(V2, folder("1.1"));
    ASSERT_EQ(addVersion("1.0").code, 0);
    ASSERT_EQ(addVersion("1.1").code, 0);
    auto r = makePatch("1.0", "1.1");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto before = servedFiles(repo());
    r = makePatch("1.0", "1.1",
                  {"--form", "folder", "--xdelta", (dir / "no-such-xdelta3").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(servedFiles(repo()) == before) << "the repository changed";
    r = verify();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

// Links out of the build folder, to a file and to a folder (with a link inside it), are
// published as copies with --follow-outside-links; zarn installs the copies and updates them
// through a patch made with the option too.
TEST_F(PublishFailureTest, FollowedLinksArePublishedAsCopiesAndInstalled) {
    writeModel(V1, folder("1.0"));
    writeFile(dir / "sdk" / "lib" / "runtime.so", "runtime 1");
    fs::create_symlink("runtime.so", dir / "sdk" / "lib" / "runtime.so.1");
    writeFile(dir / "licence.txt", "licence");
    fs::create_symlink("../sdk/lib", folder("1.0") / "lib");
    fs::create_symlink(fs::absolute(dir / "licence.txt").string(), folder("1.0") / "licence.txt");

    auto r = addVersion("1.0");
    ASSERT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("--follow-outside-links"), std::string::npos) << r.err;
    r = addVersion("1.0", {"--follow-outside-links"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("copying in what the links out of"), std::string::npos) << r.out;
    ASSERT_NO_FATAL_FAILURE(install("1.0"));
    const auto installed = operation_test::tree(target());
    EXPECT_EQ(installed.at("lib"), "<dir>");
    EXPECT_EQ(installed.at("lib/runtime.so"), "runtime 1");
    EXPECT_EQ(installed.at("lib/runtime.so.1"), "runtime 1");
    EXPECT_EQ(installed.at("licence.txt"), "licence");
    // The build folder still holds its links; the repository holds no copy of the stage.
    EXPECT_TRUE(fs::is_symlink(folder("1.0") / "lib"));
    for (const auto& entry : fs::directory_iterator(repo())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".stage-")) << entry.path();
    }

    // 1.1 has the library in its own folder, a new build of it, and the licence still linked.
    fs::copy(folder("1.0"), folder("1.1"),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(folder("1.1") / "lib");
    writeFile(folder("1.1") / "lib" / "runtime.so", "runtime 2");
    r = addVersion("1.1", {"--follow-outside-links"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = makePatch("1.0", "1.1");
    EXPECT_EQ(r.code, 1) << "1.0's folder is read as published only with its links followed";
    r = makePatch("1.0", "1.1", {"--follow-outside-links"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = verify();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_NO_FATAL_FAILURE(install("1.1"));
    EXPECT_EQ(readFile(target() / "lib" / "runtime.so"), "runtime 2");
    EXPECT_FALSE(fs::exists(target() / "lib" / "runtime.so.1"));
    EXPECT_EQ(readFile(target() / "licence.txt"), "licence");
}

}  // namespace
