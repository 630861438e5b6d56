// What a verb does when it is run again or beside another: a rerun that finds its work done
// exits 0 and leaves every published byte as it was, the same folders give the same archives and
// manifests in any repository, published bytes change only with --replace (which names what
// caches must forget), and a repository whose lock is held is left alone.

#include <chrono>

#include <gtest/gtest.h>

#include "common/files/lock.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;
using testing_support::readFile;
using testing_support::writeFile;

class RerunTest : public testing_support::TempDirTest {
protected:
    fs::path repo() const { return dir / "repo"; }

    CliResult run(const std::vector<std::string>& args) {
        return publish(signedWithPaths(repo(), dir.path(), args));
    }
    void publishTwoVersions() {
        writeModel(V1, dir / "v1.0");
        writeModel(V2, dir / "v1.1");
        ASSERT_EQ(run({"add-version", "REPO", "1.0", "V1.0"}).code, 0);
        ASSERT_EQ(run({"add-version", "REPO", "1.1", "V1.1"}).code, 0);
        ASSERT_EQ(run({"make-patch", "REPO", "V1.0", "1.0", "V1.1", "1.1"}).code, 0);
    }
};

struct Rerun {
    const char* name;
    std::vector<std::string> args;  // run once, then again
    const char* said;               // what the second run says
};

class RerunDoesNothing : public RerunTest, public testing::WithParamInterface<Rerun> {};

// The second run exits 0, says why it did nothing and changes no published byte (the document
// and its signature included).
TEST_P(RerunDoesNothing, AndSaysSo) {
    publishTwoVersions();
    auto first = run(GetParam().args);
    ASSERT_EQ(first.code, 0) << first.err;
    const auto published = servedFiles(repo());
    auto second = run(GetParam().args);
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_NE(second.out.find(GetParam().said), std::string::npos) << second.out;
    EXPECT_TRUE(servedFiles(repo()) == published) << "the rerun changed published files";
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, RerunDoesNothing,
    testing::Values(
        Rerun{"AddVersion",
              {"add-version", "REPO", "1.1", "V1.1"},
              "version 1.1 is already published with this content; nothing was changed"},
        Rerun{"MakePatch",
              {"make-patch", "REPO", "V1.0", "1.0", "V1.1", "1.1"},
              "patch 1.0 to 1.1 is already published; nothing was changed"},
        Rerun{"Withdraw",
              {"withdraw", "REPO", "1.0"},
              "version 1.0 is withdrawn already; nothing was changed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RerunTest, AVersionNeverPublishedCannotBeWithdrawn) {
    publishTwoVersions();
    auto r = run({"withdraw", "REPO", "9.9"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("version 9.9 is not in the repository"), std::string::npos) << r.err;
    // Nor from a repository that is not there, which is not made for the lock.
    const fs::path missing = dir / "missing" / "repo";
    r = publish(signedWithPaths(missing, dir.path(), {"withdraw", "REPO", "1.0"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("there is no repository at " + missing.string()), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The same version folders published into two repositories, from copies in other folders with
// other file times, give byte-identical archives and manifests.
TEST_F(RerunTest, TheSameFoldersGiveTheSameBytes) {
    // Both forms of archive: the full install of 1.1 as a folder, the delta patch as a zip.
    auto publishInto = [&](const fs::path& root, const fs::path& folders) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"add-version", "REPO", "1.0", "V1.0", "--name", "game"},
              {"add-version", "REPO", "1.1", "V1.1", "--form", "folder"},
              {"make-patch", "REPO", "V1.0", "1.0", "V1.1", "1.1"}}) {
            auto r = publish(signedWithPaths(root, folders, args));
            ASSERT_EQ(r.code, 0) << r.err;
        }
    };
    writeModel(V1, dir / "first" / "v1.0");
    writeModel(V2, dir / "first" / "v1.1");
    ASSERT_NO_FATAL_FAILURE(publishInto(dir / "a", dir / "first"));
    fs::copy(dir / "first", dir / "second", fs::copy_options::recursive);
    const auto later = fs::file_time_type::clock::now() + std::chrono::hours(36);
    for (const auto& entry : fs::recursive_directory_iterator(dir / "second")) {
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), later);  // what a zip keeps
    }
    ASSERT_NO_FATAL_FAILURE(publishInto(dir / "b", dir / "second"));

    auto a = servedFiles(dir / "a");
    auto b = servedFiles(dir / "b");
    std::size_t compared = 0;
    for (const auto& [path, content] : a) {
        if (path.ends_with(".asc") || path == "repository.json") continue;  // signed and dated
        ASSERT_TRUE(b.contains(path)) << path;
        EXPECT_TRUE(b.at(path) == content) << path << " differs";
        ++compared;
    }
    EXPECT_TRUE(a.contains("1.1/1.0_to_1.1/1.0_to_1.1.zip")) << "no delta patch to compare";
    EXPECT_EQ(a.size(), b.size());
    EXPECT_GT(compared, 10u);
}

// A version identical to the last one is refused unless asked for.
TEST_F(RerunTest, AnIdenticalVersionIsReported) {
    writeModel(V1, dir / "v1.0");
    writeModel(V1, dir / "v1.1");
    ASSERT_EQ(run({"add-version", "REPO", "1.0", "V1.0"}).code, 0);
    auto r = run({"add-version", "REPO", "1.1", "V1.1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is identical to version 1.0, the last one published"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(repo() / "1.1"));
    r = run({"add-version", "REPO", "1.1", "V1.1", "--allow-identical"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("version 1.1 added"), std::string::npos) << r.out;
}

// A withdrawn version's folder keeps its bytes unless --replace publishes over it, which names
// every published file that changes.
TEST_F(RerunTest, AWithdrawnVersionIsPublishedOverOnlyWithReplace) {
    publishTwoVersions();
    ASSERT_EQ(run({"withdraw", "REPO", "1.1"}).code, 0);
    Model changed = V2;
    changed["data/new.txt"].content = "other";
    writeModel(changed, dir / "v1.1b");
    const auto before = servedFiles(repo());
    auto r = run({"add-version", "REPO", "1.1", "V1.1b"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("or give --replace to publish over it"), std::string::npos) << r.err;
    EXPECT_TRUE(servedFiles(repo()) == before);

    r = run({"add-version", "REPO", "1.1", "V1.1b", "--replace"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("replaced (purge from caches): 1.1/complete/manifest\n"),
              std::string::npos)
        << r.out;
    // The dependency folder's manifest has the same bytes; its signature does not.
    EXPECT_EQ(r.out.find("purge from caches): 1.1/_dependencies/manifest\n"), std::string::npos)
        << r.out;
    // The withdrawn version's patch from 1.0 is gone with its folder.
    EXPECT_NE(r.out.find("replaced (purge from caches): 1.1/1.0_to_1.1/manifest\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(repo() / "1.1" / "1.0_to_1.1"));
    auto verified =
        publish({"verify", repo().string(), "--root", sandboxRootKey().string(), "--deep"});
    EXPECT_EQ(verified.code, 0) << verified.out;
}

// A patch folder the document does not list (left by an older publisher, say) keeps its bytes
// unless --replace; one with the same bytes is taken as it is.
TEST_F(RerunTest, AnUnlistedPatchFolderIsReplacedOnlyWithReplace) {
    writeModel(V1, dir / "v1.0");
    writeModel(V2, dir / "v1.1");
    ASSERT_EQ(run({"add-version", "REPO", "1.0", "V1.0"}).code, 0);
    ASSERT_EQ(run({"add-version", "REPO", "1.1", "V1.1"}).code, 0);
    writeFile(repo() / "1.1" / "1.0_to_1.1" / "manifest", "left over\n");
    auto r = run({"make-patch", "REPO", "V1.0", "1.0", "V1.1", "1.1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("1.0_to_1.1 already holds a patch with other bytes; give --replace"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(repo() / "1.1" / "1.0_to_1.1" / "manifest"), "left over\n");
    r = run({"make-patch", "REPO", "V1.0", "1.0", "V1.1", "1.1", "--replace"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("replaced (purge from caches): 1.1/1.0_to_1.1/manifest\n"),
              std::string::npos)
        << r.out;
    auto verified = publish({"verify", repo().string(), "--root", sandboxRootKey().string()});
    EXPECT_EQ(verified.code, 0) << verified.out;
}

// Another run holds the repository: the verbs that write refuse at once naming it (or after
// --wait), prune and verify leave the lock file, and nothing changes.
TEST_F(RerunTest, AHeldLockIsNamedAndRespected) {
    publishTwoVersions();
    auto lock = files::FileLock::TryAcquire(repo() / ".zarn-publish" / "lock");
    ASSERT_TRUE(lock && *lock);
    writeFile(repo() / ".zarn-publish" / "holder",
              "zarn-publish add-version 2.0 (process 1 on builder, since 2027-01-04T10:00:00Z)\n");
    const auto before = servedFiles(repo());
    const std::string held = "the repository " + repo().string() +
                             " is locked by zarn-publish add-version 2.0 (process 1 on builder";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"withdraw", "REPO", "1.0"},
          {"renew", "REPO", "--expires-in", "3"},
          {"prune", "REPO"}}) {
        std::vector<std::string> full = args;
        full[1] = repo().string();
        auto r = args[0] == "prune" ? publish(full) : run(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_NE(r.err.find(held), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("or give --wait SECONDS"), std::string::npos) << r.err;
    }
    auto r = run({"withdraw", "REPO", "1.0", "--wait", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is still locked by zarn-publish add-version 2.0"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("after waiting 1 seconds"), std::string::npos) << r.err;
    r = publish({"verify", repo().string(), "--root", sandboxRootKey().string()});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(servedFiles(repo()) == before);
    EXPECT_TRUE(fs::exists(repo() / ".zarn-publish" / "lock"));

    lock->reset();
    r = publish({"prune", repo().string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(repo() / ".zarn-publish" / "lock")) << "prune removed the lock file";
}

}  // namespace
