/*
 * Runs real POSIX child processes through executor::Command and checks what is echoed and which
 * error or exit code comes back, then checks where the xdelta program is looked for and when it is
 * refused. Most tests write small shell scripts into the fixture's temporary folder and run
 * commands through runCaptured, which returns the printed text and fills a core::Status. The
 * lookup tests depend on the current directory and PATH, which belong to the whole process, so
 * they change them only through CurrentDirectory and ScopedEnvironment.
 */
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/executor/executor.hpp"
#include "common/executor/program_lookup.hpp"
#include "common/xdelta/xdelta.hpp"
#include "tests/executor/run_captured.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using executor_test::runCaptured;
using ::testing::HasSubstr;

namespace {

// Mode 0755 matters twice: the script can be executed, and neither group nor others can write to
// it, which the program lookup would refuse. The path is returned so that a test can create and
// name a script in one step.
fs::path writeScript(const fs::path& path, std::string_view body) {
    testing_support::writeFile(path, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(path, fs::perms(0755));
    return path;
}

class ExecutorTest : public testing_support::TempDirTest {};

TEST_F(ExecutorTest, EchoesOutputThenErrorAndCarriesTheExitCode) {
    // The script alternates between the streams and leaves "out2" without a line feed, so the
    // expected text shows both the order of the echo and that nothing is added between the
    // streams.
    const auto script = writeScript(dir / "fail.sh",
                                    "echo err1 >&2\necho out1\necho err2 >&2\nprintf out2\nexit 3");
    executor::Command command(script.string(), {});
    core::Status result;
    const auto printed = runCaptured(command, result);
    // All of standard output comes first, then all of standard error, whatever the order of
    // writing: "out1\nout2" is followed directly by "err1\nerr2\n".
    EXPECT_EQ(printed, "out1\nout2err1\nerr2\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "exit status 3");
    EXPECT_EQ(executor::ExitCode(result.error()), 3);
    // The code survives wrapping by callers.
    EXPECT_EQ(executor::ExitCode(core::Error::wrap("installing: {}", result.error())), 3);
}

TEST_F(ExecutorTest, SuccessPrintsOutputAndReturnsNoError) {
    executor::Command command("/bin/echo", {"hello"});
    core::Status result;
    EXPECT_EQ(runCaptured(command, result), "hello\n");
    EXPECT_TRUE(result);
}

TEST_F(ExecutorTest, ArgumentsReachTheChildUnchanged) {
    // Each entry would change if a shell or a joined command line came between: "$HOME" and "*"
    // would be expanded, "a;b" split in two, the empty string lost.
    const std::vector<std::string> args{"two words", "",  "$HOME",       "a;b", "'quoted'",
                                        "\"dq\"",    "*", "back\\slash", "-s",  "line\nbreak"};
    executor::Command command("/usr/bin/printf", {});
    // printf repeats its format until the arguments are used up, so each one is printed in its own
    // brackets and the empty one shows as "[]".
    command.Args.push_back("[%s]");
    command.Args.insert(command.Args.end(), args.begin(), args.end());
    core::Status result;
    const auto printed = runCaptured(command, result);
    ASSERT_TRUE(result);
    std::string expected;
    for (const auto& arg : args) expected += "[" + arg + "]";
    EXPECT_EQ(printed, expected);
}

TEST_F(ExecutorTest, ChildRunsInTheCurrentDirectoryWithNoInput) {
    executor::Command pwd("/bin/pwd", {});
    pwd.Dir = dir.path().string();  // Run resets it to the current working directory
    core::Status result;
    EXPECT_EQ(runCaptured(pwd, result), fs::current_path().string() + "\n");
    EXPECT_TRUE(result);

    // Standard input is empty, so a reader ends at once instead of waiting.
    executor::Command cat("/bin/cat", {});
    EXPECT_EQ(runCaptured(cat, result), "");
    EXPECT_TRUE(result);
}

TEST_F(ExecutorTest, LargeOutputOnBothStreamsIsCapturedWhole) {
    // Both amounts exceed what a pipe usually holds (64 KiB on Linux). A parent that read one
    // stream to its end before the other would leave the child blocked on the full one, and both
    // would wait for ever.
    executor::Command command(
        "/bin/sh",
        {"-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2"});
    core::Status result;
    const auto printed = runCaptured(command, result);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(printed, std::string(300000, 'a') + std::string(200000, 'b'));
}

TEST_F(ExecutorTest, ChildThatCannotStartOrIsKilled) {
    // A program that never ran has no exit code at all, while one ended by a signal reports -1.
    // Callers can tell the two apart.
    executor::Command missing((dir / "no-such-program").string(), {});
    core::Status result;
    EXPECT_EQ(runCaptured(missing, result), "");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr("no-such-program"));
    EXPECT_FALSE(executor::ExitCode(result.error()));

    // "$$" is the shell's own process id, so it kills itself after the echo. What it printed
    // before that still has to reach the caller.
    executor::Command killed("/bin/sh", {"-c", "echo before; kill -9 $$"});
    EXPECT_EQ(runCaptured(killed, result), "before\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(executor::ExitCode(result.error()), -1);
}

TEST_F(ExecutorTest, StartAndWaitWithOwnBuffers) {
    std::string out, err;
    executor::Command command("/bin/sh", {"-c", "echo o; echo e >&2; exit 0"});
    // With its own buffers a command is driven by Start and then Wait. Wait before Start fails,
    // and so does a second Start while the child runs; neither failure disturbs the later, proper
    // Wait.
    command.Stdout = &out;
    command.Stderr = &err;
    EXPECT_FALSE(command.Wait());  // nothing started yet
    ASSERT_TRUE(command.Start());
    EXPECT_FALSE(command.Start());  // already running
    EXPECT_TRUE(command.Wait());
    EXPECT_EQ(out, "o\n");
    EXPECT_EQ(err, "e\n");
}

// Running this type succeeds without starting anything or printing, even with a Name that does not
// exist, but it still empties Dir.
TEST_F(ExecutorTest, ExecutorImplRunsNothing) {
    executor::ExecutorImpl impl;
    impl.Name = (dir / "never-created").string();
    impl.Args = {"x"};
    impl.Dir = "/";
    core::Status result;
    EXPECT_EQ(runCaptured(impl, result), "");
    EXPECT_TRUE(result);
    EXPECT_TRUE(impl.Dir.empty());
    EXPECT_FALSE(fs::exists(impl.Name));
}

// Changes the working directory for one test.
class CurrentDirectory {
public:
    // The old directory is saved in the initializer, before the change. Relative paths in the
    // whole process follow the new one while the object lives.
    explicit CurrentDirectory(const fs::path& path) : previous_(fs::current_path()) {
        fs::current_path(path);
    }
    // Runs on early returns from a failed ASSERT too, so the next test, or the next case of a
    // loop, starts from the old directory.
    ~CurrentDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

TEST_F(ExecutorTest, GetExecutorFuncLooksOnlyWhereItIsTold) {
    // The script prints its own arguments, so the output proves that this very file ran and what
    // it was given.
    const auto fake = writeScript(dir / "bin" / xdelta::XDELTA_EXECUTABLE, "echo \"fake $*\"");
    struct Case {
        std::string option;
        std::string found;  // empty: not found
        std::string printedPath;
    };
    // The relative "bin" is resolved against the current directory and has to come out as the
    // absolute path. For failures the message depends on what exists: an existing folder is
    // reported with the executable's name appended, a missing path just as it was given.
    const Case cases[] = {
        {"bin", fake.string(), ""},                   // relative directory
        {(dir / "bin").string(), fake.string(), ""},  // absolute directory
        {fake.string(), fake.string(), ""},           // the file itself
        {(dir / "empty").string(), "", (dir / "empty" / xdelta::XDELTA_EXECUTABLE).string()},
        {(dir / "nothing").string(), "", (dir / "nothing").string()},
    };
    fs::create_directories(dir / "empty");
    for (const auto& c : cases) {
        CurrentDirectory cwd(dir.path());
        ::testing::internal::CaptureStdout();
        auto factory = xdelta::GetExecutorFunc(c.option);
        const auto printed = ::testing::internal::GetCapturedStdout();
        if (c.found.empty()) {
            ASSERT_FALSE(factory) << c.option;
            EXPECT_EQ(printed, "Could not find xdelta executable " + c.printedPath + "\n");
            continue;
        }
        ASSERT_TRUE(factory) << c.option;
        EXPECT_EQ(printed, "");
        // "$*" joins the arguments with spaces, so "-d" and "a b" come out as "fake -d a b".
        auto command = (*factory)({"-d", "a b"});
        ASSERT_TRUE(command);
        // The factory hands out the general executor type; only executor::Command has the Path to
        // compare.
        auto* process = dynamic_cast<executor::Command*>(command->get());
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(fs::path(process->Path), fs::path(c.found)) << c.option;
        core::Status result;
        EXPECT_EQ(runCaptured(**command, result), "fake -d a b\n");
        EXPECT_TRUE(result);
    }
}

// Without an option the folder of zarn comes first, then PATH; a given option is the only place.
TEST_F(ExecutorTest, GetExecutorFuncFallsBackToThePathWithoutAnOption) {
    const auto onPath = writeScript(dir / "tools" / xdelta::XDELTA_EXECUTABLE, "exit 0");
    fs::create_directories(dir / "cwd");
    CurrentDirectory cwd(dir / "cwd");
    testing_support::ScopedEnvironment environment;

    // The first entry names a folder that does not exist, so the search has to go on to the second
    // one.
    environment.set("PATH", (dir / "elsewhere").string() + ":" + (dir / "tools").string());
    ::testing::internal::CaptureStdout();
    auto found = xdelta::GetExecutorFunc("");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(found);
    auto command = (*found)({});
    ASSERT_TRUE(command);
    EXPECT_EQ(dynamic_cast<executor::Command*>(command->get())->Path, onPath.string());
    // PATH still leads to a usable program here, yet the lookup fails: a given folder without the
    // program is not made up for by PATH.
    EXPECT_FALSE(xdelta::GetExecutorFunc((dir / "cwd").string()));

    environment.set("PATH", (dir / "elsewhere").string());
    ::testing::internal::CaptureStdout();
    auto missing = xdelta::GetExecutorFunc("");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              std::string("Could not find xdelta executable ") + xdelta::XDELTA_EXECUTABLE + "\n");
    ASSERT_FALSE(missing);
    // The error names both the place searched and the PATH value, so a user can see why nothing
    // was found.
    EXPECT_NE(missing.error().message().find("nor on PATH"), std::string::npos);
    EXPECT_NE(missing.error().message().find((dir / "elsewhere").string()), std::string::npos)
        << missing.error().message();

    // The lazy form looks only when a command is asked of it, and says so then.
    auto lazy = xdelta::FindWhenNeeded("");
    auto asked = lazy({});
    ASSERT_FALSE(asked);
    EXPECT_TRUE(asked.error().message().starts_with("Could not find xdelta: "));
}

// A program planted in the current folder never runs, even where PATH names the current folder
// (an empty or a relative entry); one beside zarn wins over PATH.
TEST_F(ExecutorTest, ProgramsAreLookedForBesideZarnThenOnThePathNeverInTheCurrentFolder) {
    const auto planted = writeScript(dir / "cwd" / xdelta::XDELTA_EXECUTABLE, "exit 0");
    const auto own = writeScript(dir / "own" / xdelta::XDELTA_EXECUTABLE, "exit 0");
    const auto onPath = writeScript(dir / "tools" / xdelta::XDELTA_EXECUTABLE, "exit 0");
    CurrentDirectory cwd(dir / "cwd");
    testing_support::ScopedEnvironment environment;
    struct Case {
        std::string path;
        fs::path ownFolder;
        std::string found;  // empty: not found
    };
    // An empty ownFolder leaves only PATH. In the first case its entries are "", "." and "cwd",
    // and none may yield the planted program. In the second they are passed over without ending
    // the search, so "tools" is reached. The last two show that a program in ownFolder wins, and
    // that a missing ownFolder falls back to PATH.
    const Case cases[] = {
        {":.:cwd", "", ""},
        {":.:" + (dir / "tools").string(), "", onPath.string()},
        {(dir / "tools").string(), dir / "own", own.string()},
        {(dir / "tools").string(), dir / "cwd" / "nothing-here", onPath.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " / " + c.ownFolder.string());
        environment.set("PATH", c.path);
        auto found = executor::FindInstalledProgram(xdelta::XDELTA_EXECUTABLE, c.ownFolder);
        if (c.found.empty()) {
            // The streamed text is evaluated only when the assertion fails, that is when found
            // holds a path; the branch below relies on the same for error().
            ASSERT_FALSE(found) << found->string();
            EXPECT_THAT(found.error().message(), HasSubstr("neither beside zarn nor on PATH"));
        } else {
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_EQ(*found, fs::path(c.found));
        }
    }
    // The option's lookup the same way: the planted program is not run.
    environment.set("PATH", ".");
    ::testing::internal::CaptureStdout();
    // The capture around this call only keeps the "Could not find" line out of the test's output.
    EXPECT_FALSE(xdelta::GetExecutorFunc(""));
    ::testing::internal::GetCapturedStdout();
    // The planted file is still in place, so the lookup failed by passing it over, not because it
    // was gone.
    EXPECT_TRUE(fs::exists(planted));
}

// A program that another account could replace is refused, wherever it was found.
TEST_F(ExecutorTest, ProgramsWritableByOtherAccountsAreRefused) {
    struct Case {
        std::string name;
        fs::perms programMode;
        fs::perms folderMode;
        std::string refusal;  // empty: accepted
    };
    // A write bit for group (0020) or others (0002) on the program is enough for a refusal: 0775
    // has the first, 0757 the second. An open folder counts as well, since whoever can write to it
    // can swap the file. With the sticky bit (01777) only the owner of a file or of the folder can
    // rename or delete it, so that folder is accepted.
    const Case cases[] = {
        {"private", fs::perms(0755), fs::perms(0755), ""},
        {"group-writable", fs::perms(0775), fs::perms(0755),
         "writable by other accounts (mode 0775)"},
        {"world-writable", fs::perms(0757), fs::perms(0755),
         "writable by other accounts (mode 0757)"},
        {"open-folder", fs::perms(0755), fs::perms(0777), "writable by other accounts (mode 0777)"},
        {"sticky-folder", fs::perms(0755), fs::perms(01777), ""},
    };
    testing_support::ScopedEnvironment environment;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / c.name;
        const auto program = writeScript(folder / xdelta::XDELTA_EXECUTABLE, "exit 0");
        // Set after writeScript, which always leaves 0755.
        fs::permissions(program, c.programMode);
        fs::permissions(folder, c.folderMode);
        environment.set("PATH", folder.string());
        auto found = executor::FindInstalledProgram(xdelta::XDELTA_EXECUTABLE, {});
        // The same file is also given as the option, since naming a program outright must not get
        // round the check.
        auto given = xdelta::GetExecutorFunc(program.string());
        if (c.refusal.empty()) {
            EXPECT_TRUE(found) << found.error().message();
            EXPECT_TRUE(given) << given.error().message();
        } else {
            ASSERT_FALSE(found);
            EXPECT_THAT(found.error().message(), HasSubstr(c.refusal));
            EXPECT_FALSE(given);
        }
        fs::permissions(folder, fs::perms(0755));
    }
    // Only root can give a file away. The mode stays 0755, so the refusal here comes from the
    // owner alone.
    if (geteuid() == 0) {
        const auto foreign = writeScript(dir / "foreign" / xdelta::XDELTA_EXECUTABLE, "exit 0");
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        auto refused = executor::CheckNotWritableByOthers(foreign);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message(),
                    HasSubstr("belongs to another account (user 65534)"));
    }
}

TEST_F(ExecutorTest, GetExecutorFuncAcceptsAnyExistingFile) {
    // When the option is a file, its name does not matter; the expected executable name counts
    // only when a folder is searched.
    const auto other = writeScript(dir / "decoder-of-any-name", "exit 0");
    auto factory = xdelta::GetExecutorFunc(other.string());
    ASSERT_TRUE(factory);
    auto command = (*factory)({});
    ASSERT_TRUE(command);
    EXPECT_EQ(dynamic_cast<executor::Command*>(command->get())->Path, other.string());
}

}  // namespace
