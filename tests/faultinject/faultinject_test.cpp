// The fault-injection library, preloaded into small system programs: each class of call fails
// (or kills the process) at the chosen count, only under the chosen folder, once or from then on.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::output;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Runs a shell command in `dir` with the library preloaded and the given settings; gives what it
// printed, then its exit status on the last line.
std::string runFaulted(const fs::path& dir, const std::string& settings,
                       const std::string& command) {
    return output(
        fmt::format("cd '{}' && env LD_PRELOAD='{}' {} sh -c '{}' 2>&1; echo \"status $?\"",
                    dir.string(), FAULTINJECT_LIBRARY, settings, command));
}

std::string statusOf(const std::string& text) {
    auto at = text.rfind("status ");
    return at == std::string::npos ? "" : text.substr(at + 7, text.find('\n', at) - at - 7);
}

struct FaultCase {
    const char* name;
    const char* settings;  // the ZARN_FAULT_* variables besides ZARN_FAULT_UNDER
    const char* command;   // run in the folder, which holds the files a and b; each program
                           // counts its own calls
    const char* status;    // the exit status the command ends with
    const char* message;   // a part of what the program printed ("" for nothing to look for)
    bool a_left;           // whether a is still there afterwards
    bool c_made;           // whether c was made
};

class FaultCases : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultCases, FailOrCutOffTheChosenCall) {
    const auto& c = GetParam();
    TempDir dir;
    writeFile(dir / "a", "a");
    writeFile(dir / "b", "b");
    auto text = runFaulted(dir.path(),
                           fmt::format("ZARN_FAULT_UNDER='{}' ZARN_FAULT_CHILDREN=1 {}",
                                       dir.path().string(), c.settings),
                           c.command);
    EXPECT_EQ(statusOf(text), c.status) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(fs::exists(dir / "a"), c.a_left) << text;
    EXPECT_EQ(fs::exists(dir / "c"), c.c_made) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, FaultCases,
    ::testing::Values(
        FaultCase{"RenameFailsWithEio", "ZARN_FAULT_CALLS=rename ZARN_FAULT_AT=1", "mv a c", "1",
                  "Input/output error", true, false},
        FaultCase{"UnlinkFailsWithEnospc",
                  "ZARN_FAULT_CALLS=unlink ZARN_FAULT_AT=1 ZARN_FAULT_ACTION=enospc", "rm a", "1",
                  "No space left on device", true, false},
        FaultCase{"OpenForWritingFails", "ZARN_FAULT_CALLS=openat ZARN_FAULT_AT=1", "cp a c", "1",
                  "Input/output error", true, false},
        FaultCase{"ReadOnlyOpensAreNotCounted", "ZARN_FAULT_CALLS=openat ZARN_FAULT_AT=2", "cp a c",
                  "0", "", true, true},
        FaultCase{"WriteFailsAfterTheOpen", "ZARN_FAULT_CALLS=write ZARN_FAULT_AT=1", "echo x > c",
                  "1", "I/O error", true, true},
        FaultCase{"MkdirIsKilledBeforeTheCall",
                  "ZARN_FAULT_CALLS=mkdirat ZARN_FAULT_AT=1 ZARN_FAULT_ACTION=kill", "mkdir c",
                  "137", "", true, false},
        FaultCase{"OnceLetsTheNextCallThrough", "ZARN_FAULT_CALLS=unlink ZARN_FAULT_AT=1",
                  "rm a b; test -e b || echo b-gone", "0", "b-gone", true, false},
        FaultCase{"AlwaysFailsEveryLaterCall",
                  "ZARN_FAULT_CALLS=unlink ZARN_FAULT_AT=1 ZARN_FAULT_REPEAT=always",
                  "rm a b; test -e b && echo b-left", "0", "b-left", true, false},
        FaultCase{"LaterCountFailsTheLaterCall", "ZARN_FAULT_CALLS=unlink ZARN_FAULT_AT=2",
                  "rm b a", "1", "Input/output error", true, false},
        FaultCase{"SymlinkFails", "ZARN_FAULT_CALLS=symlink ZARN_FAULT_AT=1", "ln -s a c", "1",
                  "Input/output error", true, false},
        FaultCase{"OtherClassesAreNotCounted", "ZARN_FAULT_CALLS=rename ZARN_FAULT_AT=1",
                  "cp a c && rm a", "0", "", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaultInjection, CallsOutsideTheFolderAreNotCounted) {
    TempDir inside;
    TempDir outside;
    writeFile(outside / "a", "a");
    writeFile(inside / "a", "a");
    auto text = runFaulted(outside.path(),
                           fmt::format("ZARN_FAULT_UNDER='{}' ZARN_FAULT_CALLS=rename "
                                       "ZARN_FAULT_AT=1 ZARN_FAULT_CHILDREN=1",
                                       inside.path().string()),
                           fmt::format("mv a c && mv {0}/a {0}/c", inside.path().string()));
    EXPECT_EQ(statusOf(text), "1") << text;
    EXPECT_TRUE(fs::exists(outside / "c"));
    EXPECT_TRUE(fs::exists(inside / "a"));
}

TEST(FaultInjection, ChildProcessesRunUnfaultedUnlessAsked) {
    for (bool children : {false, true}) {
        TempDir dir;
        writeFile(dir / "a", "a");
        auto text = runFaulted(dir.path(),
                               fmt::format("ZARN_FAULT_CALLS=rename ZARN_FAULT_AT=1{}",
                                           children ? " ZARN_FAULT_CHILDREN=1" : ""),
                               "mv a c");
        // sh is the preloaded process; mv is its child.
        EXPECT_EQ(statusOf(text), children ? "1" : "0") << text;
        EXPECT_EQ(fs::exists(dir / "c"), !children);
    }
}

TEST(FaultInjection, CountsWithoutFailingAndLogsWhatItFires) {
    TempDir dir;
    writeFile(dir / "a", "a");
    auto count = dir / "count";
    auto text = runFaulted(dir.path(),
                           fmt::format("ZARN_FAULT_UNDER='{}/work' ZARN_FAULT_CALLS=all "
                                       "ZARN_FAULT_CHILDREN=1 ZARN_FAULT_COUNT_FILE='{}'",
                                       dir.path().string(), count.string()),
                           "mkdir work && cp a work/b && mv work/b work/c && rm work/c");
    EXPECT_EQ(statusOf(text), "0") << text;
    // mkdir, cp's open and write, mv's rename, rm's unlink: each program counts its own calls
    // and the last one to end writes its count.
    EXPECT_EQ(readFile(count), "1\n");

    auto log = dir / "log";
    text = runFaulted(dir.path(),
                      fmt::format("ZARN_FAULT_UNDER='{}/work' ZARN_FAULT_CALLS=rename "
                                  "ZARN_FAULT_AT=1 ZARN_FAULT_CHILDREN=1 ZARN_FAULT_LOG='{}'",
                                  dir.path().string(), log.string()),
                      "cp a work/b && mv work/b work/c");
    EXPECT_EQ(statusOf(text), "1") << text;
    EXPECT_EQ(readFile(log), fmt::format("rename #1 {}/work/c\n", dir.path().string()));
}

}  // namespace
