/*
 * Checks the logger by the text it hands to its output. The fixture installs a new in-memory
 * capture before each test and sets the output to null afterwards, so captured lines don't carry
 * over. Tests log through a named module and then read the captured lines, one element per log
 * call.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "orvane-log/log.hpp"
#include "tests/support/log_capture.hpp"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { orvane_log::setOutput(capture); }
    void TearDown() override { orvane_log::setOutput(nullptr); }
    std::shared_ptr<testing_support::LogCapture> capture =
        std::make_shared<testing_support::LogCapture>();
};

TEST_F(LogTest, LineHasDateTimeModuleLevelAndOneLineFeed) {
    orvane_log::get("main").info("Installed version: '{}'", "1.2");
    ASSERT_EQ(capture->lines().size(), 1u);
    // regex_match has to cover the whole line, so a second line feed or text after the message
    // fails here.
    std::regex form(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[main\] \[INFO\] Installed version: '1\.2'\n)");
    EXPECT_TRUE(std::regex_match(capture->lines()[0], form)) << capture->lines()[0];
}

TEST_F(LogTest, MessageWithLineBreaksKeepsThemAfterOneHeader) {
    // The message already ends in a line feed, and the expected ending shows that no second one is
    // added.
    orvane_log::get("zarn").info("a\nb\n");
    ASSERT_EQ(capture->lines().size(), 1u);
    EXPECT_TRUE(capture->lines()[0].ends_with("[zarn] [INFO] a\nb\n"));
}

TEST_F(LogTest, ModuleLevelFiltersOnlyThatModule) {
    orvane_log::setLevel("main", orvane_log::Level::Info);
    orvane_log::get("main").debug("hidden");
    orvane_log::get("main").info("shown");
    // This module has no level of its own, so its debug line passes while main's is dropped.
    orvane_log::get("repository").debug("other module at every level");
    ASSERT_EQ(capture->lines().size(), 2u);
    EXPECT_NE(capture->lines()[0].find("shown"), std::string::npos);
    EXPECT_NE(capture->lines()[1].find("[repository] [DEBUG]"), std::string::npos);
}

TEST_F(LogTest, NewOutputForgetsModuleLevels) {
    // Critical would hide the debug line below; its arrival in the second capture shows that
    // setOutput dropped the level.
    orvane_log::setLevel("main", orvane_log::Level::Critical);
    auto second = std::make_shared<testing_support::LogCapture>();
    orvane_log::setOutput(second);
    orvane_log::get("main").debug("visible again");
    EXPECT_EQ(second->lines().size(), 1u);
}

TEST_F(LogTest, LevelNamesInOrder) {
    using orvane_log::Level;
    const std::pair<Level, std::string_view> cases[] = {
        {Level::Critical, "CRITICAL"}, {Level::Error, "ERROR"}, {Level::Warning, "WARNING"},
        {Level::Notice, "NOTICE"},     {Level::Info, "INFO"},   {Level::Debug, "DEBUG"}};
    for (auto [level, name] : cases) EXPECT_EQ(orvane_log::levelName(level), name);
}

TEST_F(LogTest, LinesOfThreadsNeverMix) {
    std::vector<std::jthread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                orvane_log::get("t").info("{}", std::string(100, char('a' + t)));
        });
    }
    // Destroying a jthread joins it, so all 4 * 200 lines are written before the count is read.
    threads.clear();
    ASSERT_EQ(capture->lines().size(), 800u);
    std::regex whole(R"(.* \[t\] \[INFO\] (a{100}|b{100}|c{100}|d{100})\n)");
    for (const auto& line : capture->lines()) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
