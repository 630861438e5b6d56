#pragma once
// The end-to-end bootstrapper fixture shared by the Linux and Windows forms of the tests: a
// temporary folder with a copy of the real bootstrapper beside fake launcher installations, and
// the checks of what it started and removed. Each form supplies how a fake launcher is made and
// how the bootstrapper is run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fennick/cfg/cfg.hpp"
#include "tests/support/temp_dir.hpp"

namespace fennick_test {

namespace fs = std::filesystem;

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A start of the bootstrapper among installations, and what it must start and remove.
struct StartCase {
    const char* name;
    std::optional<std::string> branchFile;
    std::vector<std::string> installations;
    std::string started;
    std::vector<std::string> removed;
};

class LauncherTreeTest : public testing_support::TempDirTest {
protected:
#ifdef _WIN32
    static constexpr const char* BOOTSTRAPPER_NAME = "fennick.exe";
#else
    static constexpr const char* BOOTSTRAPPER_NAME = "fennick";
#endif

    fs::path root() const {
        return dir / "launchers";
    }
    fs::path appData() const {
        return dir / "appdata";
    }
    fs::path bootstrapper() const {
        return root() / BOOTSTRAPPER_NAME;
    }
    fs::path logFile() const {
        return appData() / "Orvane Interactive" / "launcher-v2" / "logs" /
               "launcher-bootstrapper.log";
    }

    void SetUp() override {
        fs::create_directories(root());
        fs::create_directories(appData());
        fs::create_directories(dir / "work");
        fs::copy_file(FENNICK_EXE, bootstrapper());
    }

    // A fake launcher executable at `path` that records its start in its folder (args.txt with
    // the arguments NUL-separated, written last; cwd.txt).
    virtual void writeFakeLauncher(const fs::path& path) = 0;
    // Runs the copied bootstrapper without arguments in the "work" folder.
    virtual Outcome runPlain() = 0;

    // An installation directory with its version file and, unless told otherwise, a launcher.
    void install(const std::string& name, bool withExecutable = true) {
        std::string appName = "launcher-v2_1";
        if (name.find("--") != std::string::npos) {
            appName += "-" + name.substr(13, name.find("--", 13) - 13);
        }
        testing_support::writeFile(root() / name / ".zarn" / appName / "version", "x");
        if (withExecutable) writeFakeLauncher(root() / name / fennick::cfg::LauncherExecutable);
    }

    // Waits for the fake launcher of `name` to record its start; false when it never does.
    bool started(const std::string& name) const {
        fs::path args = root() / name / "args.txt";
        for (int i = 0; i < 1000 && !fs::exists(args); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fs::exists(args);
    }

    // The launcher directories that hold a record of a start (checked after the one expected
    // start has been seen, since the bootstrapper starts at most one).
    std::vector<std::string> startedDirs() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root())) {
            if (fs::exists(entry.path() / "args.txt")) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    std::string log() const {
        return testing_support::readFile(logFile());
    }

    // Each case in a fresh tree: the one launcher started, exactly the old ones removed, no
    // error box, and the bootstrapper's version in the log.
    void expectStarts(const std::vector<StartCase>& cases) {
        for (const StartCase& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(root());
            SetUp();
            fs::remove(logFile());
            if (c.branchFile) testing_support::writeFile(root() / "beta_branch", *c.branchFile);
            for (const std::string& name : c.installations) install(name);

            Outcome result = runPlain();
            EXPECT_EQ(result.exitCode, 0) << result.err;
            ASSERT_TRUE(started(c.started));
            EXPECT_EQ(startedDirs(), std::vector<std::string>{c.started});
            for (const std::string& name : c.installations) {
                bool removed = std::ranges::find(c.removed, name) != c.removed.end();
                EXPECT_EQ(fs::exists(root() / name), !removed) << name;
            }
            EXPECT_TRUE(contains(log(), "[main] [INFO] Bootstrapper version: " +
                                            std::string(fennick::cfg::Version) + "\n"));
            EXPECT_FALSE(contains(result.err, "Bootstrapper Error")) << result.err;
        }
    }
};

}  // namespace fennick_test
