// Every signing verb (rotate among them), and make-patch over an existing patch, killed (and failed
// with EIO and ENOSPC) right before one of its renames, removals and writes in the repository, in
// turn, with the fault-injection library preloaded into zarn-publish: afterwards the repository
// verifies, or verify names the command that finishes it and that command makes it verify; a rerun
// of the verb succeeds; and zarn installs and updates from the result. Every call of those classes
// is interrupted with each of the three faults: the versions are small, so a verb makes few calls
// (some 20 writes, libzip's included) and the whole run stays around a minute.

#include <cstdlib>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/repository/repository_info.hpp"
#include "tests/commands/operation_fixture.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/support/shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;
using testing_support::readFile;

std::string keyFixture(const char* name) {
    return (fs::path(ZARN_FIXTURES_DIR) / "keys" / name).string();
}

// The verbs interrupted, each on a repository prepared for it.
enum class Base {
    OneVersion,         // 1.0
    TwoVersions,        // 1.0 and 1.1
    TwoVersionsPatched  // 1.0 and 1.1 with a zip patch from 1.0 to 1.1
};

struct Interruption {
    const char* name;
    Base base;
    std::vector<std::string> args;  // after the verb's name: REPO, V1.0 and V1.1 stand for paths
};

class InterruptedVerbTest : public operation_test::OperationTest,
                            public testing::WithParamInterface<Interruption> {
protected:
    fs::path base() const { return dir / "base"; }
    fs::path folder(const std::string& version) const { return dir / ("v" + version); }

    void SetUp() override {
        OperationTest::SetUp();
        writeModel(V1, folder("1.0"));
        writeModel(V2, folder("1.1"));
        const Base kind = GetParam().base;
        ASSERT_EQ(publishIn(base(), {"add-version", "REPO", "1.0", "V1.0"}).code, 0);
        if (kind == Base::OneVersion) return;
        ASSERT_EQ(publishIn(base(), {"add-version", "REPO", "1.1", "V1.1"}).code, 0);
        if (kind == Base::TwoVersionsPatched) {
            auto r = publishIn(base(), {"make-patch", "REPO", "V1.0", "1.0", "V1.1", "1.1"});
            ASSERT_EQ(r.code, 0) << r.err;
        }
    }

    std::vector<std::string> expand(const fs::path& root, const std::vector<std::string>& args) {
        return signedWithPaths(root, dir.path(), args);
    }
    CliResult publishIn(const fs::path& root, const std::vector<std::string>& args) {
        return publish(expand(root, args));
    }

    // The verb run as its own process with the library preloaded; the exit status.
    int runFaulted(const std::string& settings) {
        std::string command = shellQuoted(ZARN_PUBLISH);
        for (const auto& a : expand(repo(), GetParam().args)) command += " " + shellQuoted(a);
        const std::string log = (dir / "faulted.log").string();
        const int status = testing_support::sh(
            fmt::format("env LD_PRELOAD={} ZARN_FAULT_UNDER={} {} {} >{} 2>&1",
                        shellQuoted(FAULTINJECT_LIBRARY), shellQuoted(repo().string()), settings,
                        command, shellQuoted(log)));
        return status;
    }
    // How many calls of `calls` the verb makes in the repository when nothing fails.
    int countCalls(const std::string& calls) {
        resetRepository();
        const fs::path count = dir / "count";
        fs::remove(count);
        EXPECT_EQ(runFaulted(fmt::format("ZARN_FAULT_CALLS={} ZARN_FAULT_COUNT_FILE={}", calls,
                                         shellQuoted(count.string()))),
                  0)
            << readFile(dir / "faulted.log");
        return std::atoi(readFile(count).c_str());
    }
    void resetRepository() {
        fs::remove_all(repo());
        fs::copy(base(), repo(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // After an interruption: the repository verifies, or verify names the command that
    // finishes it and that command makes it verify.
    void expectVerifiesOrIsFinished(const std::string& what) {
        const std::vector<std::string> verify{"verify", repo().string(), "--root",
                                              sandboxRootKey().string()};
        auto r = publish(verify);
        if (r.code == 0) return;
        const std::string finish = "zarn-publish finish " + repo().string();
        ASSERT_NE(r.out.find(finish), std::string::npos)
            << what << ": the repository does not verify, and verify names no command:\n"
            << r.out << r.err << readFile(dir / "faulted.log");
        auto finished = publish({"finish", repo().string()});
        ASSERT_EQ(finished.code, 0) << what << ": " << finished.err;
        EXPECT_NE(finished.out.find("finishing the publication an earlier run left in "),
                  std::string::npos)
            << what << ": " << finished.out;
        r = publish(verify);
        ASSERT_EQ(r.code, 0) << what << ": after finish:\n" << r.out << r.err;
    }

    // zarn installs the first version of the order and updates to the last.
    void expectClientInstallsAndUpdates(const std::string& what) {
        auto document = repository::decodeRepositoryDocument(readFile(repo() / "repository.json"));
        ASSERT_TRUE(document) << what;
        ASSERT_FALSE(document->VersionOrder.empty()) << what;
        fs::remove_all(target());
        for (const auto& version :
             std::set<std::string>{document->VersionOrder.front(), document->VersionOrder.back()}) {
            ASSERT_TRUE(patch(patchOptions(version))) << what << ": " << log->all();
            ASSERT_EQ(installedVersion(target()), version) << what;
        }
        ASSERT_EQ(installedVersion(target()), document->VersionOrder.back()) << what;
    }
};

TEST_P(InterruptedVerbTest, LeavesARepositoryThatVerifiesOrIsFinished) {
    int runs = 0;
    for (const std::string calls : {"rename", "unlink", "write"}) {
        const int count = countCalls(calls);
        if (calls == "rename") {
            ASSERT_GT(count, 0) << "the verb renamed nothing";
        }
        for (int n = 1; n <= count; ++n) {
            for (const char* action : {"kill", "eio", "enospc"}) {
                const std::string what = fmt::format("{} {} #{}/{}", action, calls, n, count);
                SCOPED_TRACE(what);
                resetRepository();
                const int status = runFaulted(fmt::format(
                    "ZARN_FAULT_CALLS={} ZARN_FAULT_AT={} ZARN_FAULT_ACTION={}", calls, n, action));
                (void)status;  // a fault may be survived (a removal that only tidies up)
                ++runs;
                ASSERT_NO_FATAL_FAILURE(expectVerifiesOrIsFinished(what));
                auto rerun = publish(expand(repo(), GetParam().args));
                ASSERT_EQ(rerun.code, 0) << what << ": the rerun failed: " << rerun.err;
                ASSERT_NO_FATAL_FAILURE(expectVerifiesOrIsFinished(what + ", rerun"));
                ASSERT_NO_FATAL_FAILURE(expectClientInstallsAndUpdates(what));
            }
        }
    }
    RecordProperty("interrupted_runs", runs);
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, InterruptedVerbTest,
    testing::Values(
        Interruption{"AddVersion",
                     Base::OneVersion,
                     {"add-version", "REPO", "1.1", "V1.1", "--patch-from-last", "1"}},
        Interruption{
            "MakePatchOverAPatch",
            Base::TwoVersionsPatched,
            {"make-patch", "REPO", "V1.0", "1.0", "V1.1", "1.1", "--form", "folder", "--replace"}},
        Interruption{"Withdraw", Base::TwoVersions, {"withdraw", "REPO", "1.0"}},
        Interruption{"Sign", Base::TwoVersions, {"sign", "REPO"}},
        Interruption{"Renew", Base::TwoVersions, {"renew", "REPO", "--expires-in", "30"}},
        Interruption{"Rotate",
                     Base::TwoVersions,
                     {"rotate", "REPO", "--key", keyFixture("repository.secret.asc"), "--new-key",
                      keyFixture("rotated.secret.asc"), "--public",
                      keyFixture("rotated.public.asc"), "--root", sandboxRootKey().string()}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
