/*
 * Checks where log lines end up: in a rotating file when a path is given, on standard output when
 * it is empty. Each test first calls a setup function and then, if it logs, configureLogger, whose
 * argument decides whether debug lines of "main" pass.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.hpp"
#include "zarn/zarn.console/log_setup.hpp"

namespace {

class LogSetup : public testing_support::TempDirTest {
protected:
    // The log output is process-wide, so one installed by a test would outlive it without this.
    void TearDown() override { orvane_log::setOutput(nullptr); }
};

TEST_F(LogSetup, DefaultsOfTheRotatingFile) {
    auto file = console::setupLogfileWithDefaults((dir / "logs" / "zarn.log").string());
    ASSERT_TRUE(file.has_value());
    ASSERT_NE(*file, nullptr);
    const auto& settings = (*file)->settings();
    EXPECT_EQ(settings.path, dir / "logs" / "zarn.log");
    EXPECT_EQ(settings.maxSizeBytes, 10u * 1048576u);
    EXPECT_EQ(settings.maxBackups, 4);
    EXPECT_EQ(settings.maxAgeDays, 0);
    EXPECT_FALSE(settings.compress);
}

TEST_F(LogSetup, LinesGoToTheFileInAMissingFolderOnlyOnceWritten) {
    const auto path = dir / "new" / "folder" / "zarn.log";
    ASSERT_TRUE(console::setupLogfile(path.string(), 1, 2, 3, false));
    console::configureLogger(true);
    // Neither setup nor configuration may create the file.
    EXPECT_FALSE(std::filesystem::exists(path));
    orvane_log::get("main").debug("not with quiet");
    orvane_log::get("main").info("first line");
    orvane_log::get("repository").debug("another module");
    // Nothing is flushed or closed before this read, so a line has to be in the file once its log
    // call returns.
    const std::string text = testing_support::readFile(path);
    EXPECT_EQ(text.find("not with quiet"), std::string::npos);
    EXPECT_NE(text.find("[main] [INFO] first line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[repository] [DEBUG] another module\n"), std::string::npos) << text;
}

TEST_F(LogSetup, EmptyPathMeansStandardOutput) {
    auto file = console::setupLogfileWithDefaults("");
    ASSERT_TRUE(file.has_value());
    // Success with a null pointer, as opposed to an error, stands for standard output.
    EXPECT_EQ(*file, nullptr);
    testing::internal::CaptureStdout();
    console::configureLogger(false);
    orvane_log::get("main").debug("to stdout");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[main] [DEBUG] to stdout\n"), std::string::npos) << out;
}

}  // namespace
