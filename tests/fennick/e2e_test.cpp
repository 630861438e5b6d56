// Runs the real bootstrapper, copied into a temporary folder beside fake launcher installations
// whose executables are shell scripts that record how they were started.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fennick/cfg/cfg.hpp"
#include "tests/fennick/launcher_tree.hpp"
#include "tests/support/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

namespace fs = std::filesystem;
using fennick_test::contains;
using fennick_test::Outcome;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Records its arguments (NUL-separated), its working directory and where its standard streams
// lead; the arguments file appears last, in one rename, so its presence means all is written.
constexpr std::string_view FAKE_LAUNCHER = R"(#!/bin/sh
d=$(dirname "$0")
printf '%s\0' "$@" > "$d/.args.tmp"
pwd > "$d/cwd.txt"
fds=$(for fd in 0 1 2; do readlink "/proc/$$/fd/$fd"; done)
printf '%s\n' "$fds" > "$d/fds.txt"
mv "$d/.args.tmp" "$d/args.txt"
)";

// Serves as both user and group id; the calls here take plain numbers, so no account is looked up.
constexpr uid_t NOBODY = 65534;

// Fills in the two platform hooks of LauncherTreeTest: fake launchers are shell scripts, and the
// bootstrapper is started with fork and execve. The shared expectStarts reaches run through
// runPlain, while tests that need arguments, variables or another user call run directly.
class BootstrapperTest : public fennick_test::LauncherTreeTest {
protected:
    void writeFakeLauncher(const fs::path& exe) override {
        writeFile(exe, FAKE_LAUNCHER);
        // A script needs read permission as well as execute permission, because the shell opens
        // the file after the kernel has started it.
        fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }

    Outcome runPlain() override { return run({}); }

    // Runs the copied bootstrapper from the "work" folder with LOCALAPPDATA in the temporary
    // folder and no display, so that its error box is written to standard error.
    Outcome run(const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment = {},
                std::optional<uid_t> asUser = std::nullopt) {
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            std::string_view name = entry.substr(0, entry.find('='));
            // These are dropped so that the settings of the machine running the tests cannot
            // change the result. A variable that a test passes in belongs in this list too,
            // otherwise the inherited entry would stand beside the new one.
            if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "LOCALAPPDATA" ||
                name == "BOOTSTRAPPER_DEBUG") {
                continue;
            }
            envText.emplace_back(entry);
        }
        envText.push_back("LOCALAPPDATA=" + appData().string());
        for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
        // The array holds pointers into the strings of envText, so envText must not change from
        // here until execve. The closing null pointer marks its end; argv below follows the same
        // two rules.
        std::vector<char*> envp;
        envp.reserve(envText.size() + 1);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::string program = bootstrapper().string();
        std::vector<std::string> argText = {program};
        argText.insert(argText.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        argv.reserve(argText.size() + 1);
        for (auto& a : argText) argv.push_back(a.data());
        argv.push_back(nullptr);

        // Output goes to files because a full pipe could block the child while the parent waits
        // for it. The paths are turned into strings before the fork, which leaves the child with
        // little more than system calls to make.
        std::string outPath = (dir / "stdout.txt").string();
        std::string errPath = (dir / "stderr.txt").string();
        std::string workPath = (dir / "work").string();
        pid_t pid = fork();
        if (pid == 0) {
            // Opened before the change of user, since the new user may not be allowed to create
            // files in the temporary folder. The open descriptors stay usable afterwards.
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The child leaves through _exit, so it does not flush buffers or run exit handlers
            // copied from the test process. Code 126 stands for failed preparation and 127 for a
            // failed execve.
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
            if (chdir(workPath.c_str()) != 0) _exit(126);
            // The group must change first: once the user id is no longer the superuser's, setgid
            // would be refused.
            if (asUser && (setgid(*asUser) != 0 || setuid(*asUser) != 0)) _exit(126);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        Outcome result;
        int status = 0;
        // This waits for the bootstrapper alone; the launcher it started may still be running,
        // which is why tests call started before reading its records. A failed fork or wait keeps
        // the default exit code of -1, and so does death by a signal.
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        return result;
    }
};

TEST_F(BootstrapperTest, StartsTheNewestOfTheBranchAndRemovesOldInstallations) {
    // The two newest installations of the started branch stay and its older ones go: of 1.1 to
    // 1.4, 1.4 starts and 1.3 is kept. Named branches are removed when the default branch is
    // started, but default installations stay when beta is. Versions compare by number, so 2020.10
    // is newer than 2020.9.
    expectStarts({
        {"default branch",
         std::nullopt,
         {"launcher-v2.1.1", "launcher-v2.1.2", "launcher-v2.1.3", "launcher-v2.1.4",
          "launcher-v2--beta--2.0", "launcher-v2--beta--2.1"},
         "launcher-v2.1.4",
         {"launcher-v2.1.1", "launcher-v2.1.2", "launcher-v2--beta--2.0",
          "launcher-v2--beta--2.1"}},
        {"beta branch",
         "beta\n",
         {"launcher-v2--beta--2.5", "launcher-v2--beta--2.6", "launcher-v2--beta--2.7",
          "launcher-v2.1.1", "launcher-v2.1.2", "launcher-v2.1.3"},
         "launcher-v2--beta--2.7",
         {"launcher-v2--beta--2.5"}},
        {"beta branch without installations",
         "beta",
         {"launcher-v2.1.1", "launcher-v2.1.2", "launcher-v2.1.3", "launcher-v2--alpha--3.0"},
         "launcher-v2.1.3",
         {"launcher-v2.1.1", "launcher-v2--alpha--3.0"}},
        {"branch file with a carriage return",
         "beta\r\n",
         {"launcher-v2--beta--2.0", "launcher-v2.1.0"},
         "launcher-v2.1.0",
         {"launcher-v2--beta--2.0"}},
        {"exactly two of the branch",
         std::nullopt,
         {"launcher-v2.2020.9", "launcher-v2.2020.10"},
         "launcher-v2.2020.10",
         {}},
    });
}

TEST_F(BootstrapperTest, ArgumentsReachTheLauncherUnchanged) {
    install("launcher-v2.1.0");
    // Each argument would be altered by careless quoting or a shell: the empty one would vanish,
    // blanks and line breaks would split, and "$(touch injected)" would create a file in the
    // "work" folder, whose absence is checked below.
    const std::vector<std::string> arguments = {
        "--flag=1",    "two words",     "", "$(touch injected)", "quote\"d; rm -rf /",
        "line\nbreak", "\xc3\xbcnicode"};
    Outcome result = run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(started("launcher-v2.1.0"));

    std::string recorded = readFile(root() / "launcher-v2.1.0" / "args.txt");
    std::string expected;
    // The NUL is added as a counted string because the literal "\0" would convert to an empty one.
    for (const std::string& a : arguments) expected += a + std::string(1, '\0');
    EXPECT_EQ(recorded, expected);
    EXPECT_FALSE(fs::exists(dir / "work" / "injected"));
    // The launcher runs in the bootstrapper's working directory with no standard streams.
    EXPECT_EQ(readFile(root() / "launcher-v2.1.0" / "cwd.txt"), (dir / "work").string() + "\n");
    EXPECT_EQ(readFile(root() / "launcher-v2.1.0" / "fds.txt"),
              "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(BootstrapperTest, NoInstallationShowsTheNoLauncherBox) {
    install("launcher-v2.5");  // not an installation name
    Outcome result = run({"x"});
    EXPECT_EQ(result.exitCode, 1);
    // Comparing the whole text also proves that nothing else was written to standard error.
    EXPECT_EQ(result.err,
              "Bootstrapper Error: " + fennick::cfg::NoLauncherMessage(logFile().string()) + "\n");
    std::string text = log();
    EXPECT_TRUE(contains(text, "[main] [INFO] Found 0 launcher version(s) in total\n"));
    EXPECT_TRUE(contains(text, "[main] [ERROR] No launcher installation found\n"));
    EXPECT_TRUE(contains(text, "[main] [CRITICAL] No instance of launcher found\n"));
    EXPECT_TRUE(fs::exists(root() / "launcher-v2.5"));
    // Looks at once instead of calling started, which would spend about ten seconds waiting for a
    // start that is not expected.
    EXPECT_TRUE(startedDirs().empty());
}

TEST_F(BootstrapperTest, DebuggingLogsToStandardOutputAndStillNamesTheLogFile) {
    Outcome result = run({}, {{"BOOTSTRAPPER_DEBUG", "true"}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(fs::exists(logFile()));
    // The one entry is the copied bootstrapper itself, which sits in the folder it searches.
    EXPECT_TRUE(contains(result.out, "[launcher] [DEBUG] Found 1 directories/files"));
    EXPECT_TRUE(contains(result.out, "[main] [CRITICAL] No instance of launcher found\n"));
    EXPECT_TRUE(contains(result.err, "Detailed logs can be found at:\n" + logFile().string()));
}

TEST_F(BootstrapperTest, OnlyOtherBranchesInstalledShowsTheNoLauncherBox) {
    // Without a branch file the default branch is wanted, and a named branch is no substitute for
    // it. The search finds an installation here, so the logged error differs from that of an empty
    // folder, while the box and the final critical message are the same.
    install("launcher-v2--beta--2.0");
    Outcome result = run({});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(contains(result.err, "Could not locate any valid installation"));
    std::string text = log();
    EXPECT_TRUE(contains(text, "[main] [ERROR] Couldn't get latest launcher version: "));
    EXPECT_TRUE(contains(text, "[main] [CRITICAL] No instance of launcher found\n"));
    EXPECT_TRUE(fs::exists(root() / "launcher-v2--beta--2.0"));
    EXPECT_TRUE(startedDirs().empty());
}

TEST_F(BootstrapperTest, LauncherThatCannotStartRemovesNothing) {
    struct Case {
        const char* name;
        bool executableExists;
        const char* critical;
    };
    // The newest version, 1.4, is broken in two ways: with no executable the search for the file
    // fails, and with a file lacking execute permission the start itself fails. In neither case is
    // 1.3 tried instead, and cleaning is not reached.
    const Case cases[] = {
        {"missing executable", false, "[main] [CRITICAL] Executable file not found under "},
        {"not executable", true, "[launcher] [ERROR] Couldn't start the launcher:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        // Called again by hand to rebuild the tree; the root has to be removed first because
        // copying the bootstrapper onto an existing file would fail. The old log goes as well, so
        // that text from the earlier case cannot satisfy the checks.
        SetUp();
        fs::remove(logFile());
        for (const char* name : {"launcher-v2.1.1", "launcher-v2.1.2", "launcher-v2.1.3"}) {
            install(name);
        }
        install("launcher-v2.1.4", false);
        if (c.executableExists) {
            writeFile(root() / "launcher-v2.1.4" / fennick::cfg::LauncherExecutable, "#!/bin/sh\n");
            // With no execute bit set at all, even the superuser cannot run the file.
            fs::permissions(root() / "launcher-v2.1.4" / fennick::cfg::LauncherExecutable,
                            fs::perms::owner_read | fs::perms::owner_write);
        }
        Outcome result = run({});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "Bootstrapper Error: Couldn't start launcher!\n");
        EXPECT_TRUE(contains(log(), c.critical)) << log();
        EXPECT_TRUE(contains(log(), "[main] [CRITICAL] ")) << log();
        for (const char* name :
             {"launcher-v2.1.1", "launcher-v2.1.2", "launcher-v2.1.3", "launcher-v2.1.4"}) {
            EXPECT_TRUE(fs::exists(root() / name)) << name;
        }
        EXPECT_TRUE(startedDirs().empty());
    }
}

// Old installations that cannot be removed: a folder inside them that the bootstrapper may not
// change. The superuser is not stopped by permissions, so then the bootstrapper runs as nobody.
TEST_F(BootstrapperTest, FailedRemovalsAreReportedTogetherAfterTheStart) {
    // Version 1.5 starts and 1.4 is kept, which leaves 1.3, 1.2 and 1.1 to remove. The unlocked
    // 1.2 lies between the two locked ones, so its removal shows that a failure does not end the
    // cleaning.
    for (const char* name : {"launcher-v2.1.1", "launcher-v2.1.2", "launcher-v2.1.3",
                             "launcher-v2.1.4", "launcher-v2.1.5"}) {
        install(name);
    }
    const std::vector<std::string> locked = {"launcher-v2.1.1", "launcher-v2.1.3"};
    for (const std::string& name : locked) writeFile(root() / name / "data" / "file", "x");

    std::optional<uid_t> asUser;
    if (geteuid() == 0) {
        asUser = NOBODY;
        // The bootstrapper needs to own both trees to delete installations and write its log as
        // the other user.
        for (const fs::path& top : {root(), appData()}) {
            ASSERT_EQ(lchown(top.c_str(), NOBODY, NOBODY), 0);
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                ASSERT_EQ(lchown(entry.path().c_str(), NOBODY, NOBODY), 0);
            }
        }
        // Must follow the loop above, which would otherwise hand these folders to the other user
        // as well.
        for (const std::string& name : locked) {
            ASSERT_EQ(lchown((root() / name / "data").c_str(), 0, 0), 0);
        }
        // The other user needs search permission on the temporary folder to reach anything below
        // it.
        fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    }
    for (const std::string& name : locked) {
        // Deleting a file needs write permission on its folder. Reading stays allowed, so the
        // contents can be listed and it is the deletion that fails, whether the bootstrapper runs
        // as owner or as the other user.
        fs::permissions(root() / name / "data", fs::perms::owner_read | fs::perms::owner_exec |
                                                    fs::perms::others_read |
                                                    fs::perms::others_exec);
    }

    Outcome result = run({}, {}, asUser);
    // Failed cleaning gives exit code 1 even though the launcher has already been started.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(started("launcher-v2.1.5"));
    EXPECT_FALSE(fs::exists(root() / "launcher-v2.1.2"));
    EXPECT_TRUE(fs::exists(root() / "launcher-v2.1.4"));

    std::string text = log();
    std::string marker = "[main] [CRITICAL] Error(s) ocurred while Cleaning: ";
    auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at + marker.size());
    line = line.substr(0, line.find('\n'));
    // Removal runs newest first, so 1.3 fails before 1.1; each text is followed by ";".
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        std::size_t end = line.find(';', start);
        // Keeps the empty piece after the last separator: "a;b;" gives "a", "b" and "", hence the
        // three parts expected for two failures. The split relies on error texts and paths without
        // a semicolon of their own.
        parts.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(parts.size(), 3u) << line;
    EXPECT_TRUE(contains(parts[0], (root() / "launcher-v2.1.3").string())) << line;
    EXPECT_TRUE(contains(parts[1], (root() / "launcher-v2.1.1").string())) << line;
    EXPECT_EQ(parts[2], "") << line;
}

}  // namespace
