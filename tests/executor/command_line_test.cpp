/*
 * Checks how arguments and whole command lines are quoted for Windows, by comparing the built text
 * with fixed strings; no process is started.
 */
#include "common/executor/command_line.hpp"

#include <gtest/gtest.h>

namespace {

// The quoted forms follow the splitting rules of the Windows C runtime (CommandLineToArgvW).
TEST(WindowsCommandLineTest, QuotesEachArgumentSoThatItSplitsBackUnchanged) {
    struct Case {
        const char* argument;
        const char* quoted;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        // Backslashes are literal unless a quote follows them.
        {"C:\\dir\\file", "C:\\dir\\file"},
        {"\\\\?\\C:\\x y\\", "\"\\\\?\\C:\\x y\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"ends\\", "ends\\"},
        {"ends in space\\\\", "\"ends in space\\\\\\\\\""},
        {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
    };
    for (const Case& c : cases) {
        std::string line;
        executor::AppendWindowsArgument(line, c.argument);
        EXPECT_EQ(line, c.quoted) << c.argument;
    }
}

TEST(WindowsCommandLineTest, ProgramIsQuotedOnlyWhenItHoldsABlank) {
    EXPECT_EQ(executor::WindowsCommandLine("C:\\tools\\xdelta3.exe", {"-d", "a b"}),
              "C:\\tools\\xdelta3.exe -d \"a b\"");
    // Unlike an argument's, the program's trailing backslash is not doubled before the closing
    // quote.
    EXPECT_EQ(executor::WindowsCommandLine("C:\\Program Files\\x\\", {}),
              "\"C:\\Program Files\\x\\\"");
    EXPECT_EQ(executor::WindowsCommandLine("x.exe", {"", ""}), "x.exe \"\" \"\"");
}

}  // namespace
