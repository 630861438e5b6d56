/*
 * Checks three functions of fennick::cfg that work on values passed to them: whether a setting
 * turns debugging on, where the log file lies, and the text shown when no launcher is found. The
 * tests supply the values themselves and set no environment variable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fennick/cfg/cfg.hpp"

namespace fs = std::filesystem;

namespace {

TEST(CfgTest, DebuggingOnlyForTheTrueSpellings) {
    struct Case {
        std::optional<std::string_view> value;
        bool debugging;
    };
    // The spellings are matched exactly: tRUE, a leading blank or a trailing newline already mean
    // false, and so does an unset value.
    const Case cases[] = {
        {"1", true},      {"t", true},       {"T", true},           {"TRUE", true},
        {"true", true},   {"True", true},    {std::nullopt, false}, {"", false},
        {"0", false},     {"false", false},  {"yes", false},        {"tRUE", false},
        {" true", false}, {"true\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fennick::cfg::isDebuggingValue(c.value), c.debugging)
            << (c.value ? std::string(*c.value) : "<unset>");
    }
}

TEST(CfgTest, LogFilePathUnderLocalAppData) {
    const fs::path tail =
        fs::path("Orvane Interactive") / "launcher-v2" / "logs" / "launcher-bootstrapper.log";
    // One separator throughout: the platform's own (on Windows "\\" also replaces the "/" of
    // the variable's value).
    const std::string expected =
        (fs::path("/home/u/AppData/Local") / tail).lexically_normal().string();
    EXPECT_EQ(fennick::cfg::logFilePathFor("/home/u/AppData/Local"), expected);
    // A separator at the end of the value must not appear twice in the result.
    EXPECT_EQ(fennick::cfg::logFilePathFor("/home/u/AppData/Local/"), expected);
    // Unset or empty: relative to the working directory, never at the root.
    EXPECT_EQ(fennick::cfg::logFilePathFor(std::nullopt), tail.string());
    EXPECT_EQ(fennick::cfg::logFilePathFor(""), tail.string());
}

TEST(CfgTest, NoLauncherMessageNamesTheLogFileAndSupport) {
    std::string expected =
        "Could not locate any valid installation of the Orvane Launcher. Please try again.\n\n"
        "Detailed logs can be found at:\n/x/launcher-bootstrapper.log\n\n"
        "If the error persists, please contact support at ";
    expected += fennick::cfg::SupportAddress;
    EXPECT_EQ(fennick::cfg::NoLauncherMessage("/x/launcher-bootstrapper.log"), expected);
    // The comparison above takes the address from this same constant, so it would pass with an
    // empty one too.
    EXPECT_FALSE(fennick::cfg::SupportAddress.empty());
}

}  // namespace
