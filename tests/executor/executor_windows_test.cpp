// The Windows form of the executor tests: the child is a small program of the tests' own
// (child_program.cpp), since Windows has no sh, printf or pwd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/executor/executor.hpp"
#include "common/xdelta/xdelta.hpp"
#include "tests/executor/run_captured.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using executor_test::runCaptured;
using ::testing::HasSubstr;

namespace {

// Starts a helper program as a child process through executor::Command and checks what comes back:
// text, exit codes, errors and the end of killed or capped children. The first argument selects
// what the child does and the rest are its data. Many tests go through runCaptured, which calls
// executor::Run and reads this process's standard output; others point Stdout at their own string
// and call Run, or Start and then Wait. Files that a test needs go below the fixture's dir.
const std::string CHILD = EXECUTOR_CHILD;

class ExecutorTest : public testing_support::TempDirTest {};

TEST_F(ExecutorTest, EchoesOutputThenErrorAndCarriesTheExitCode) {
    executor::Command command(CHILD, {"streams"});
    core::Status result;
    // Both streams arrive on standard output, the whole output first and the error text after it.
    // Nothing is put between them, so out2, which has no newline, runs straight into err1.
    EXPECT_EQ(runCaptured(command, result), "out1\nout2err1\nerr2\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "exit status 3");
    // The code must survive wrapping: callers add context to an error and can still ask it for the
    // 3.
    EXPECT_EQ(executor::ExitCode(core::Error::wrap("installing: {}", result.error())), 3);
}

// Every argument passes through the one command-line text of a Windows child unchanged.
TEST_F(ExecutorTest, ArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> args{"two words",
                                        "",
                                        "%PATH%",
                                        "a;b&c|d",
                                        "'quoted'",
                                        "\"dq\"",
                                        "*",
                                        "back\\slash",
                                        "trailing\\",
                                        "sp ace\\",
                                        "a\\\"b",
                                        "-s",
                                        "line\nbreak",
                                        "\\\\?\\C:\\long path\\",
                                        "caf\xc3\xa9 \xe4\xb8\xad"};
    executor::Command command(CHILD, {"args"});
    command.Args.insert(command.Args.end(), args.begin(), args.end());
    core::Status result;
    const auto printed = runCaptured(command, result);
    ASSERT_TRUE(result) << result.error().message();
    std::string expected;
    // The brackets make the borders visible: the first two arguments give [two words][], while a
    // split or a dropped empty argument would give [two][words] or no [].
    for (const auto& arg : args) expected += "[" + arg + "]";
    EXPECT_EQ(printed, expected);
}

TEST_F(ExecutorTest, ChildRunsInTheCurrentDirectoryWithNoInput) {
    executor::Command cwd(CHILD, {"cwd"});
    cwd.Dir = dir.path().string();  // Run resets it to the current working directory
    core::Status result;
    // Comparing as paths rather than strings keeps the kind of separator from mattering.
    EXPECT_EQ(fs::path(runCaptured(cwd, result)), fs::current_path());
    EXPECT_TRUE(result);

    executor::Command input(CHILD, {"stdin"});
    EXPECT_EQ(runCaptured(input, result), "0");
    EXPECT_TRUE(result);
}

TEST_F(ExecutorTest, LargeOutputOnBothStreamsIsCapturedWhole) {
    executor::Command command(CHILD, {"large"});
    core::Status result;
    const auto printed = runCaptured(command, result);
    ASSERT_TRUE(result) << result.error().message();
    // With pipes, a reader that drained one stream to its end before touching the other could hang
    // here, with the child blocked on the full one.
    EXPECT_EQ(printed, std::string(300000, 'a') + std::string(200000, 'b'));
}

TEST_F(ExecutorTest, ChildThatCannotStart) {
    executor::Command missing((dir / "no-such-program.exe").string(), {});
    core::Status result;
    EXPECT_EQ(runCaptured(missing, result), "");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr("no-such-program"));
    // A program that never ran has no exit code, which tells this failure apart from a child that
    // ended with a nonzero status.
    EXPECT_FALSE(executor::ExitCode(result.error()));
}

TEST_F(ExecutorTest, StartAndWaitWithOwnBuffersAndExitCodes) {
    // The command keeps pointers to these strings, so they are declared before it and outlive it.
    std::string out, err;
    executor::Command command(CHILD, {"streams"});
    command.Stdout = &out;
    command.Stderr = &err;
    EXPECT_FALSE(command.Wait());  // nothing started yet
    ASSERT_TRUE(command.Start());
    // The child may already have finished by now; the second Start must fail all the same, since
    // Wait has not been called for the first.
    EXPECT_FALSE(command.Start());  // already running
    auto waited = command.Wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(executor::ExitCode(waited.error()), 3);
    EXPECT_EQ(out, "out1\nout2");
    EXPECT_EQ(err, "err1\nerr2\n");

    // 70000 shows that the code is not cut to 8 or 16 bits, which would give 112 or 4464.
    for (int code : {0, 1, 255, 70000}) {
        executor::Command exit(CHILD, {"exit", std::to_string(code)});
        core::Status result;
        runCaptured(exit, result);
        if (code == 0) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(executor::ExitCode(result.error()), static_cast<int>(code));
        }
    }
}

// KillChildren ends a running child together with the process it started itself: the
// grandchild holds the captured output open, so Wait could not return while it lives.
TEST_F(ExecutorTest, KillChildrenEndsTheChildAndItsOwnChildren) {
    const fs::path idFile = dir / "grandchild.txt";
    std::string out;
    executor::Command command(CHILD, {"tree", idFile.string()});
    command.Stdout = &out;
    ASSERT_TRUE(command.Start());
    std::string id;
    // Waits up to 600 times 50 ms, about 30 seconds; while the file is missing or empty, id stays
    // empty and the loop goes on.
    for (int tries = 0; id.empty() && tries < 600; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(idFile);
        std::getline(in, id);
    }
    ASSERT_FALSE(id.empty()) << "the child did not start its own child";
    // Opened before the kill, because the id of an ended process may no longer open or may be
    // reused, while an open handle keeps referring to this one. SYNCHRONIZE is the right that the
    // wait below needs.
    HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(id));

    executor::KillChildren();
    auto waited = command.Wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(executor::ExitCode(waited.error()), 1);
    if (grandchild != nullptr) {
        // A timeout of 0 only asks for the state: the grandchild must already have ended when Wait
        // returned.
        EXPECT_EQ(WaitForSingleObject(grandchild, 0), WAIT_OBJECT_0);
        CloseHandle(grandchild);
    }
}

// Several children at once each get exactly their own output.
TEST_F(ExecutorTest, ParallelChildrenKeepTheirOutputApart) {
    std::vector<std::jthread> threads;
    // Sized before any thread starts, so the elements never move while commands hold pointers to
    // them.
    std::vector<std::string> outputs(8);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        threads.emplace_back([&, i] {
            executor::Command command(CHILD, {"args", std::to_string(i)});
            command.Stdout = &outputs[i];
            if (!command.Run()) outputs[i] = "failed";
        });
    }
    // Destroying a jthread joins it, so all children are done before the outputs are read.
    threads.clear();
    for (std::size_t i = 0; i < outputs.size(); ++i)
        EXPECT_EQ(outputs[i], "[" + std::to_string(i) + "]");
}

TEST_F(ExecutorTest, GetExecutorFuncFindsXdeltaExeInAFolder) {
    fs::create_directories(dir / "bin");
    // The child stands in under the file name looked for in the folder, so the arguments it prints
    // show what the factory passed on.
    fs::copy_file(CHILD, dir / "bin" / "xdelta3.exe");
    auto factory = xdelta::GetExecutorFunc((dir / "bin").string());
    ASSERT_TRUE(factory);
    auto command = (*factory)({"args", "-d", "a b"});
    ASSERT_TRUE(command);
    core::Status result;
    EXPECT_EQ(runCaptured(**command, result), "[-d][a b]");
    EXPECT_TRUE(result);

    auto logs = testing_support::captureLog();
    auto missing = xdelta::GetExecutorFunc((dir / "empty").string());
    EXPECT_FALSE(missing);
    EXPECT_TRUE(logs->has("xdelta", orvane_log::Level::Error,
                          "Could not find xdelta executable " + (dir / "empty").string()));
}

// Windows has no limit on what a child writes: the capped file is watched while the child runs,
// and a child that writes past the cap is ended soon after (the file overshoots by what it wrote
// in between, far less than it would have written).
TEST_F(ExecutorTest, ACappedChildIsEndedSoonAfterItsFilePassesTheCap) {
    const fs::path out = dir / "out";
    struct Case {
        const char* name;
        long long bytes;
        bool succeeds;
    };
    // Against the cap of 1 MiB, the first case writes half of it and the second 256 times as much.
    const Case cases[] = {{"under the cap", 512 * 1024, true},
                          {"far past the cap", 256LL * 1024 * 1024, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        executor::Command command(CHILD, {"write", out.string(), std::to_string(c.bytes)});
        command.Cap = executor::Command::OutputCap{1024 * 1024, out.string()};
        auto result = command.Run();
        EXPECT_EQ(bool(result), c.succeeds);
        EXPECT_EQ(command.CapExceeded, !c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(fs::file_size(out), static_cast<std::uintmax_t>(c.bytes));
        } else {
            // The bound of 64 MiB leaves ample room for overshoot, yet is a quarter of what the
            // child would write if left alone.
            EXPECT_LT(fs::file_size(out), static_cast<std::uintmax_t>(64) * 1024 * 1024);
        }
    }
}

}  // namespace
