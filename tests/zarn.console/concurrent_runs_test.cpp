// Two zarn processes on one installation at once: started together with varied timing, the run
// that does not get the installation's lock fails at once with the clear error, and the result
// always passes verify. A patch and an uninstall at once end intact or removed, never a mix; a run
// killed while it holds the lock never blocks the next one.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "tests/commands/operation_fixture.hpp"
#include "tests/daemon/zarn_process.hpp"
#include "tests/repo_builder/patch_archive.hpp"

namespace operation_test {
namespace {

using namespace std::chrono_literals;
using testing_support::readFile;

constexpr std::string_view BUSY = "is being changed by another zarn run";

// Two versions of a few hundred small files: most change, some are new, some go.
repo_builder::RepoLayout smallLayout() {
    std::mt19937 random(24);
    auto text = [&](std::size_t size) {
        std::string s(size, ' ');
        for (char& c : s) c = static_cast<char>('a' + random() % 26);
        return s;
    };
    repo_builder::VersionSpec v10{.name = "1.0"}, v11{.name = "1.1"};
    for (int d = 0; d < 6; ++d) {
        const std::string folder = "d" + std::to_string(d);
        v10.files.push_back({.path = folder, .directory = true});
        v11.files.push_back({.path = folder, .directory = true});
        for (int f = 0; f < 50; ++f) {
            const std::string path = folder + "/f" + std::to_string(f);
            std::string content = text(200 + random() % 800);
            if (f % 10 != 9) v10.files.push_back({path, content});
            if (f % 10 == 8) continue;  // gone in 1.1
            if (f % 3 == 0) content.replace(50, 20, text(20));
            v11.files.push_back({path, content});
        }
    }
    repo_builder::RepoLayout layout;
    layout.name = "small";
    layout.versions = {v10, v11};
    layout.patches = {{.from = "-1", .to = "1.0", .archive = true},
                      {.from = "-1", .to = "1.1", .archive = true},
                      {.from = "1.0", .to = "1.1", .archive = true}};
    return layout;
}

class ConcurrentRuns : public OperationTest {
protected:
    std::vector<std::string> patchArgs(const std::string& version) const {
        return {"patch",
                "-a",
                APP,
                "-d",
                target().string(),
                "-r",
                repo().string(),
                "-t",
                "local",
                "-x",
                repo_builder::xdeltaProgram(),
                "-v",
                version};
    }
    std::vector<std::string> uninstallArgs() const {
        return {"uninstall", "-a", APP, "-d", target().string()};
    }

    // Starts two runs, the second `delay` after the first, and waits for both.
    std::pair<int, int> together(const std::vector<std::string>& first,
                                 const std::vector<std::string>& second,
                                 std::chrono::milliseconds delay) {
        daemon_test::ZarnProcess a(ZARN_HOST, first, out(0).string());
        std::this_thread::sleep_for(delay);
        daemon_test::ZarnProcess b(ZARN_HOST, second, out(1).string());
        EXPECT_TRUE(a.started() && b.started());
        return {a.wait(120s).value_or(-2), b.wait(120s).value_or(-2)};
    }

    int run(const std::vector<std::string>& args) {
        daemon_test::ZarnProcess process(ZARN_HOST, args, out(2).string());
        return process.wait(120s).value_or(-2);
    }

    bool verifies() { return run({"verify", "-a", APP, "-d", target().string()}) == 0; }

    // A run that failed did so because the other held the lock, and said so.
    void expectFailedOnlyOnTheLock(int code, int which) {
        if (code == 0) return;
        EXPECT_EQ(code, 1);
        EXPECT_NE(readFile(out(which)).find(BUSY), std::string::npos) << readFile(out(which));
    }

    fs::path out(int which) const { return dir / ("run" + std::to_string(which) + ".out"); }
};

TEST_F(ConcurrentRuns, TwoPatchesOnOneTargetAlwaysEndVerified) {
    const auto layout = smallLayout();
    build(layout);
    int busy = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(target());
        auto [a, b] =
            together(patchArgs("1.0"), patchArgs("1.1"), std::chrono::milliseconds(round * 7 % 40));
        expectFailedOnlyOnTheLock(a, 0);
        expectFailedOnlyOnTheLock(b, 1);
        EXPECT_TRUE(a == 0 || b == 0);
        busy += (a != 0) + (b != 0);
        EXPECT_TRUE(verifies()) << readFile(out(2));
        const std::string version = installedVersion(target());
        EXPECT_EQ(tree(target()), filesOf(layout, version));
        if (HasFailure()) break;
    }
    std::cout << "two patches at once: " << busy << " of 5 rounds had a run refused\n";
}

TEST_F(ConcurrentRuns, APatchAndAnUninstallEndIntactOrRemoved) {
    const auto layout = smallLayout();
    build(layout);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(target());
        ASSERT_EQ(run(patchArgs("1.0")), 0) << readFile(out(2));
        const bool patchFirst = round % 2 == 0;
        auto [a, b] =
            patchFirst
                ? together(patchArgs("1.1"), uninstallArgs(), std::chrono::milliseconds(round * 5))
                : together(uninstallArgs(), patchArgs("1.1"), std::chrono::milliseconds(round * 5));
        expectFailedOnlyOnTheLock(a, 0);
        expectFailedOnlyOnTheLock(b, 1);
        if (tree(target(), true).empty()) continue;  // removed whole
        // Both runs' own words, should the result be neither.
        const std::string runs = "first run (exit " + std::to_string(a) + "):\n" +
                                 readFile(out(0)) + "\nsecond run (exit " + std::to_string(b) +
                                 "):\n" + readFile(out(1));
        EXPECT_TRUE(verifies()) << readFile(out(2)) << "\n" << runs;
        EXPECT_EQ(tree(target()), filesOf(layout, installedVersion(target()))) << runs;
        if (HasFailure()) break;
    }
}

TEST_F(ConcurrentRuns, ARunKilledWhileHoldingTheLockNeverBlocksTheNext) {
    const auto layout = smallLayout();
    build(layout);
    ASSERT_EQ(run(patchArgs("1.0")), 0) << readFile(out(2));
    {
        daemon_test::ZarnProcess killed(ZARN_HOST, patchArgs("1.1"), out(0).string());
        // Killed once it is changing the installation (it wrote its in-progress record).
        for (int i = 0; i < 2000 && !fs::exists(appFolder(target()) / "in-progress"); ++i) {
            if (killed.wait(5ms)) break;
        }
    }  // SIGKILL
    ASSERT_EQ(run(patchArgs("1.1")), 0) << readFile(out(2));
    EXPECT_EQ(installedVersion(target()), "1.1");
    EXPECT_TRUE(verifies()) << readFile(out(2));
}

}  // namespace
}  // namespace operation_test
