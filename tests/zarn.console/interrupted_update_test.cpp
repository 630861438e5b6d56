// Fault injection: a real zarn process updating between two realistic versions is killed with
// SIGKILL at many points (download, dependency installation, application, version file), and a
// plain rerun of the same command must leave exactly the target version, which verify then finds
// intact. The kill points are a fixed list plus a few drawn from a seed (ZARN_FAULT_SEED, printed).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/commands/operation_fixture.hpp"
#include "tests/daemon/zarn_process.hpp"
#include "tests/repo_builder/patch_archive.hpp"

namespace operation_test {
namespace {

using namespace std::chrono_literals;
using repo_builder::FileSpec;
using testing_support::readFile;

// Two versions of a few hundred files: changed files carried as deltas, new and deleted files
// and folders, a renamed file, a new symbolic link, a file that only becomes executable, an
// executable that changes, and a dependency installer in the new version. The patches are zips,
// or folder archives (`folders`), whose new folder of only new files goes into place whole.
repo_builder::RepoLayout realisticLayout(const repo_builder::RepoLayout& example,
                                         bool folders = false) {
    std::mt19937 random(20261216);
    auto text = [&](std::size_t size) {
        std::string s(size, ' ');
        for (char& c : s) c = static_cast<char>('a' + random() % 26);
        return s;
    };
    repo_builder::VersionSpec v10{.name = "1.0", .exePath = "bin/game"};
    repo_builder::VersionSpec v11{.name = "1.1", .exePath = "bin/game"};
    auto both = [&](const FileSpec& f) {
        v10.files.push_back(f);
        v11.files.push_back(f);
    };
    both({"bin", "", true});
    v10.files.push_back({"bin/game", "#!/bin/sh\necho 'game 1.0'\n" + text(3000), false, true});
    v11.files.push_back({"bin/game", "#!/bin/sh\necho 'game 1.1'\n" + text(3000), false, true});
    both({"tools", "", true});
    v10.files.push_back({"tools/run.sh", "#!/bin/sh\necho run\n"});
    v11.files.push_back({"tools/run.sh", "#!/bin/sh\necho run\n", false, true});
    both({"docs", "", true});
    const std::string manual = text(1500);
    v10.files.push_back({"docs/manual.txt", manual});
    v11.files.push_back({"docs/guide.txt", manual});
    both({"data", "", true});
    for (int d = 0; d <= 10; ++d) {
        const std::string folder = "data/d" + std::to_string(d);
        if (d < 10) v10.files.push_back({folder, "", true});
        if (d > 0) v11.files.push_back({folder, "", true});
        for (int f = 0; f < 25; ++f) {
            const std::string path = folder + "/f" + std::to_string(f) + ".txt";
            std::string content = text(400 + random() % 3000);
            if (d < 10) v10.files.push_back({path, content});
            if (d == 0) continue;  // deleted with its folder
            if ((d * 25 + f) % 11 == 0) content.replace(100, 30, text(30));  // a delta
            if (d == 10) content = text(500);                                // new
            v11.files.push_back({path, content});
        }
    }
    v11.files.push_back(
        {.path = "latest.txt",
         .content = std::find_if(v11.files.begin(), v11.files.end(),
                                 [](const FileSpec& f) { return f.path == "data/d10/f0.txt"; })
                        ->content,
         .linkTarget = "data/d10/f0.txt"});
    v11.dependencies = example.versions.back().dependencies;

    repo_builder::RepoLayout layout;
    layout.name = "realistic";
    layout.versions = {v10, v11};
    layout.patches = {{.from = "-1", .to = "1.0", .archive = true, .folderArchive = folders},
                      {.from = "-1", .to = "1.1", .archive = true, .folderArchive = folders},
                      {.from = "1.0", .to = "1.1", .archive = true, .folderArchive = folders}};
    return layout;
}

constexpr std::string_view PROGRESS = "[main] [DEBUG] ";

std::size_t progressLines(const fs::path& output) {
    std::ifstream in(output);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(PROGRESS) != std::string::npos) ++count;
    }
    return count;
}

// The stage ("download-patch", "apply-patch", ...) that each progress line of a run belongs to.
std::vector<std::string> stagesOf(const fs::path& output) {
    std::ifstream in(output);
    std::vector<std::string> stages;
    std::string stage = "init";
    for (std::string line; std::getline(in, line);) {
        auto at = line.find(PROGRESS);
        if (at == std::string::npos) continue;
        const std::string text = line.substr(at + PROGRESS.size());
        auto open = text.find(" (");
        if (open != std::string::npos && text.find("/7): ") != std::string::npos) {
            stage = text.substr(0, open);
        }
        stages.push_back(stage);
    }
    return stages;
}

class InterruptedUpdate : public OperationTest {
protected:
    std::vector<std::string> patchArgs() const {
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
                "1.1"};
    }

    void resetTarget() {
        fs::remove_all(target());
        fs::copy(pristine(), target(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // Runs zarn_host to its end and returns its exit code.
    int runToEnd(const std::vector<std::string>& args, const fs::path& output) {
        daemon_test::ZarnProcess process(ZARN_HOST, args, output.string());
        EXPECT_TRUE(process.started());
        auto code = process.wait(300s);
        EXPECT_TRUE(code.has_value()) << "zarn_host did not end";
        return code.value_or(-2);
    }

    // Starts the update and kills it once it printed `lines` progress lines. True when it was
    // still running then.
    bool killAfter(std::size_t lines, const fs::path& output) {
        daemon_test::ZarnProcess process(ZARN_HOST, patchArgs(), output.string());
        EXPECT_TRUE(process.started());
        // Looked at often: a run of this size prints the lines of a stage within milliseconds,
        // and a kill that comes late lands in a later stage or after the end.
        while (progressLines(output) < lines) {
            if (process.wait(0ms)) return false;
            std::this_thread::sleep_for(200us);
        }
        return !process.wait(0ms).has_value();  // the destructor sends SIGKILL
    }

    // Content, links and the owner permission bits of every file, against the version.
    void expectExactly(const repo_builder::RepoLayout& layout, const std::string& version) {
        EXPECT_EQ(tree(target()), filesOf(layout, version));
        for (const auto& v : layout.versions) {
            if (v.name != version) continue;
            for (const auto& f : v.files) {
                if (f.directory || !f.linkTarget.empty()) continue;
                struct stat st {};
                ASSERT_EQ(::lstat((target() / f.path).c_str(), &st), 0) << f.path;
                EXPECT_EQ(st.st_mode & 0700, f.executable ? 0700u : 0600u) << f.path;
            }
        }
    }

    fs::path pristine() const { return dir / "pristine"; }
};

class InterruptedUpdateOfForm : public InterruptedUpdate,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(InterruptedUpdateOfForm, APlainRerunRepairsEveryKillPoint) {
    const auto layout = realisticLayout(exampleSpec(), GetParam());
    build(layout);
    installByHand(layout, "1.0", pristine());

    // An update that runs through tells how many progress lines there are.
    resetTarget();
    ASSERT_EQ(runToEnd(patchArgs(), dir / "calibration.out"), 0)
        << readFile(dir / "calibration.out");
    expectExactly(layout, "1.1");
    const std::size_t total = progressLines(dir / "calibration.out");
    ASSERT_GT(total, 20u);

    // The first, middle and last line of every stage, every tenth of the run, its last lines
    // (the version file is written after the last of them), and a few drawn from the seed.
    std::set<std::size_t> points{total - 2, total - 1};
    const auto stages = stagesOf(dir / "calibration.out");
    for (std::size_t first = 0; first < stages.size();) {
        std::size_t end = first;
        while (end < stages.size() && stages[end] == stages[first]) ++end;
        points.insert({first + 1, (first + end + 1) / 2, std::min(end, total - 1)});
        first = end;
    }
    for (std::size_t tenth = 1; tenth < 10; ++tenth) points.insert(total * tenth / 10);
    const char* seedText = std::getenv("ZARN_FAULT_SEED");
    const unsigned seed =
        seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 1216u;
    std::mt19937 random(seed);
    for (int i = 0; i < 5; ++i) points.insert(1 + random() % (total - 1));
    std::cout << "fault injection: seed " << seed << ", " << total << " progress lines, "
              << points.size() << " kill points\n";

    int killed = 0;
    std::map<std::string, int> landed;  // the stage each kill landed in
    for (std::size_t point : points) {
        SCOPED_TRACE("killed after progress line " + std::to_string(point));
        resetTarget();
        const bool stillRunning = killAfter(point, dir / "killed.out");
        const auto reached = stagesOf(dir / "killed.out");
        ++landed[reached.empty() ? "before any progress" : reached.back()];
        // A run that ended before its kill point, or was killed while it was exiting after the
        // update was complete (the version written and the record removed), needs no rerun: a
        // rerun would only say that the version is already installed.
        const bool complete =
            installedVersion(target()) == "1.1" && !fs::exists(appFolder(target()) / "in-progress");
        if (stillRunning && !complete) {
            ++killed;
            const fs::path rerun = dir / "rerun.out";
            ASSERT_EQ(runToEnd(patchArgs(), rerun), 0) << readFile(rerun);
        }
        expectExactly(layout, "1.1");
        EXPECT_EQ(installedVersion(target()), "1.1");
        const fs::path checked = dir / "verify.out";
        EXPECT_EQ(runToEnd({"verify", "-a", APP, "-d", target().string()}, checked), 0)
            << readFile(checked);
        if (HasFailure()) break;
    }
    std::cout << "fault injection: " << points.size() << " kill points tried, " << killed
              << " runs killed while still running; by stage:";
    for (const auto& [stage, count] : landed) std::cout << " " << stage << " " << count;
    std::cout << "\n";
    EXPECT_GT(killed, static_cast<int>(points.size()) / 2);
}

INSTANTIATE_TEST_SUITE_P(Patches, InterruptedUpdateOfForm, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "folder" : "zip";
                         });

}  // namespace
}  // namespace operation_test
