// The Windows form of the bootstrapper's end-to-end tests: the real fennick.exe, copied into a
// temporary folder beside fake launcher installations whose "Orvane Launcher.exe" records how it
// was started (fake_launcher.cpp).

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/executor/executor.hpp"
#include "fennick/cfg/cfg.hpp"
#include "tests/fennick/launcher_tree.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using fennick_test::contains;
using fennick_test::Outcome;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

class BootstrapperTest : public fennick_test::LauncherTreeTest {
protected:
    void writeFakeLauncher(const fs::path& exe) override { fs::copy_file(FAKE_LAUNCHER_EXE, exe); }

    Outcome runPlain() override { return run({}); }

    // Runs the copied bootstrapper in the "work" folder with LOCALAPPDATA in the temporary
    // folder and its standard streams captured.
    Outcome run(const std::vector<std::string>& arguments,
                const std::map<std::string, std::optional<std::string>>& environment = {}) {
        testing_support::ScopedEnvironment env;
        env.set("LOCALAPPDATA", appData().string());
        env.set("BOOTSTRAPPER_DEBUG", std::nullopt);
        for (const auto& [name, value] : environment) env.set(name, value);
        Outcome result;
        executor::Command command(bootstrapper().string(), arguments);
        command.Dir = (dir / "work").string();
        command.Stdout = &result.out;
        command.Stderr = &result.err;
        auto ran = command.Run();
        if (ran) {
            result.exitCode = 0;
        } else if (auto code = executor::ExitCode(ran.error())) {
            result.exitCode = *code;
        }
        // The bootstrapper writes its streams in text mode, as Windows programs do.
        for (std::string* text : {&result.out, &result.err}) {
            for (std::size_t at = text->find("\r\n"); at != std::string::npos;
                 at = text->find("\r\n", at)) {
                text->erase(at, 1);
            }
        }
        return result;
    }
};

TEST_F(BootstrapperTest, StartsTheNewestOfTheBranchAndRemovesOldInstallations) {
    expectStarts({
        {"default branch",
         std::nullopt,
         {"launcher-v2.1.1", "launcher-v2.1.2", "launcher-v2.1.3", "launcher-v2.1.4",
          "launcher-v2--beta--2.0"},
         "launcher-v2.1.4",
         {"launcher-v2.1.1", "launcher-v2.1.2", "launcher-v2--beta--2.0"}},
        {"beta branch",
         "beta\n",
         {"launcher-v2--beta--2.5", "launcher-v2--beta--2.6", "launcher-v2--beta--2.7",
          "launcher-v2.1.1"},
         "launcher-v2--beta--2.7",
         {"launcher-v2--beta--2.5"}},
    });
}

// The arguments pass through two Windows command lines (into fennick.exe and on to the
// launcher), so quotes, backslashes and blanks must survive both.
TEST_F(BootstrapperTest, ArgumentsReachTheLauncherUnchanged) {
    install("launcher-v2.1.0");
    const std::vector<std::string> arguments = {
        "--flag=1",   "two words", "",       "%PATH%",      "quote\"d & del *",
        "trailing\\", "sp ace\\",  "a\\\"b", "line\nbreak", "\xc3\xbcnicode"};
    Outcome result = run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(started("launcher-v2.1.0"));

    std::string expected;
    for (const std::string& a : arguments) expected += a + std::string(1, '\0');
    EXPECT_EQ(readFile(root() / "launcher-v2.1.0" / "args.txt"), expected);
    // The launcher runs in the bootstrapper's working directory.
    EXPECT_EQ(readFile(root() / "launcher-v2.1.0" / "cwd.txt"), (dir / "work").string() + "\n");
}

// Without a desktop the no-launcher box cannot be shown; its text goes to standard error.
TEST_F(BootstrapperTest, NoInstallationShowsTheNoLauncherBoxOnStandardErrorWithoutADesktop) {
    if (!testing_support::windowsWithoutDesktop()) GTEST_SKIP() << "a desktop is available";
    install("launcher-v2.5");  // not an installation name
    Outcome result = run({"x"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "Bootstrapper Error: " + fennick::cfg::NoLauncherMessage(logFile().string()) + "\n");
    std::string text = log();
    EXPECT_TRUE(contains(text, "[main] [ERROR] No launcher installation found\n")) << text;
    EXPECT_TRUE(contains(text, "[main] [CRITICAL] No instance of launcher found\n")) << text;
    EXPECT_TRUE(startedDirs().empty());
}

TEST_F(BootstrapperTest, MissingLauncherExecutableRemovesNothing) {
    if (!testing_support::windowsWithoutDesktop()) GTEST_SKIP() << "a desktop is available";
    for (const char* name : {"launcher-v2.1.1", "launcher-v2.1.2", "launcher-v2.1.3"}) {
        install(name);
    }
    install("launcher-v2.1.4", false);
    Outcome result = run({});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Bootstrapper Error: Couldn't start launcher!\n");
    EXPECT_TRUE(contains(log(), "[main] [CRITICAL] Executable file not found under ")) << log();
    for (const char* name :
         {"launcher-v2.1.1", "launcher-v2.1.2", "launcher-v2.1.3", "launcher-v2.1.4"}) {
        EXPECT_TRUE(fs::exists(root() / name)) << name;
    }
    EXPECT_TRUE(startedDirs().empty());
}

TEST_F(BootstrapperTest, DebuggingLogsToStandardOutput) {
    Outcome result = run({}, {{"BOOTSTRAPPER_DEBUG", "true"}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(fs::exists(logFile()));
    EXPECT_TRUE(contains(result.out, "[launcher] [DEBUG] Found 1 directories/files"));
    EXPECT_TRUE(contains(result.out, "[main] [CRITICAL] No instance of launcher found\n"));
}

}  // namespace
