/*
 * Creates loggers with the log library and checks what reaches the log file or standard output,
 * down to the rotation and clean-up of old files. Creating a logger also installs the output that
 * every logger writes to, so the output is state shared by the whole process. The tests that read
 * the log file first call setOutput(nullptr), because only a closed file is sure to hold all
 * lines. Tests that expect text on standard output start the capture before they create the
 * logger.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "orvane-log/create_logger.hpp"
#include "orvane-log/rotating_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using orvane_log::Level;
using testing_support::readFile;

namespace {

class CreateLoggerTest : public testing_support::TempDirTest {
protected:
    // Runs after a failed assertion too, so an output left open in one test's folder never reaches
    // the next test.
    void TearDown() override { orvane_log::setOutput(nullptr); }
    // The fixture does not create the two parent folders, so a file found here shows that the
    // logger made them.
    fs::path logPath() const { return dir / "Orvane Interactive" / "logs" / "boot.log"; }
};

// Only "main" gets the Info level. "launcher" is never given one, so its debug line passes.
TEST_F(CreateLoggerTest, FileOutputCreatesFoldersAndFiltersOnlyTheNamedModule) {
    const auto& main = orvane_log::CreateLogger("main", logPath().string(), Level::Info);
    main.debug("hidden");
    main.info("shown {}", 1);
    orvane_log::get("launcher").debug("every level");
    orvane_log::setOutput(nullptr);  // closes the file

    std::string text = readFile(logPath());
    // regex_match must cover the whole text, so the "hidden" line or any other extra output fails
    // the test.
    std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[main\] \[INFO\] shown 1\n)"
                    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[launcher\] \[DEBUG\] every level\n)");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
}

// The second CreateLogger call drops the Info level the first one gave "launcher", so that
// module's debug line is written while the one from "main" is filtered.
TEST_F(CreateLoggerTest, NewLoggerForgetsTheLevelsOfEarlierOnes) {
    orvane_log::CreateLogger("launcher", logPath().string(), Level::Info);
    orvane_log::CreateLogger("main", logPath().string(), Level::Info);
    orvane_log::get("launcher").debug("launcher debug");
    orvane_log::get("main").debug("main debug");
    orvane_log::setOutput(nullptr);
    std::string text = readFile(logPath());
    EXPECT_NE(text.find("[launcher] [DEBUG] launcher debug"), std::string::npos);
    EXPECT_EQ(text.find("main debug"), std::string::npos);
}

TEST_F(CreateLoggerTest, UncreatableFolderFallsBackToStandardOutput) {
    // A plain file in the place of a parent folder makes creating the folder fail, even for a user
    // with full rights.
    testing_support::writeFile(dir / "blocker", "a file where a folder should be");
    fs::path path = dir / "blocker" / "logs" / "boot.log";
    testing::internal::CaptureStdout();
    orvane_log::CreateLogger("main", path.string(), Level::Info).info("to stdout");
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this checks that the message comes
    // before any log line.
    EXPECT_EQ(out.rfind("Failed to create " + path.parent_path().string() +
                            " to store logs in, using Stdout\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("[main] [INFO] to stdout\n"), std::string::npos);
}

TEST_F(CreateLoggerTest, DefaultLoggerChoosesOutputAndLevelByDebugging) {
    struct Case {
        bool debugging;
        bool fileWritten;
        bool debugShown;
    };
    for (const Case& c : {Case{true, false, true}, Case{false, true, false}}) {
        // Clears the file of the previous case, so that the exists check below speaks of this case
        // alone.
        fs::remove_all(dir / "Orvane Interactive");
        testing::internal::CaptureStdout();
        const auto& logger =
            orvane_log::CreateDefaultLogger("main", logPath().string(), c.debugging);
        logger.debug("debug line");
        logger.info("info line");
        orvane_log::setOutput(nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        std::string written = c.fileWritten ? readFile(logPath()) : out;
        EXPECT_EQ(fs::exists(logPath()), c.fileWritten) << c.debugging;
        EXPECT_NE(written.find("[main] [INFO] info line"), std::string::npos) << c.debugging;
        EXPECT_EQ(written.find("[main] [DEBUG] debug line") != std::string::npos, c.debugShown)
            << c.debugging;
    }
}

// The rotated files present beside the log file.
std::set<std::string> backups(const fs::path& logFile) {
    // Every entry except the log file counts, so an unexpected extra file shows up in the checks
    // as well.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(logFile.parent_path())) {
        if (entry.path() != logFile) names.insert(entry.path().filename().string());
    }
    return names;
}

TEST_F(CreateLoggerTest, FileRotatesAtOneMebibyteKeepingTwoRecentOldFiles) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    struct Case {
        const char* name;
        std::vector<system_clock::duration> oldFileAges;
        std::vector<std::size_t> kept;  // indexes into oldFileAges that survive
    };
    const std::vector<Case> cases = {
        {"two old files plus the new one: the oldest goes", {hours(1), hours(2)}, {0}},
        {"older than thirty days goes", {hours(24 * 31)}, {}},
        {"one recent old file stays", {hours(24 * 29)}, {0}},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir / "Orvane Interactive");
        fs::create_directories(logPath().parent_path());
        std::set<std::string> expected;
        for (std::size_t i = 0; i < c.oldFileAges.size(); ++i) {
            // The age is only in the name: the file is written now and its modification time is
            // fresh. The 31-day case therefore passes only if the clean-up reads the age from the
            // name.
            fs::path old = orvane_log::RotatingFile::backupName(logPath(), now - c.oldFileAges[i]);
            testing_support::writeFile(old, "old\n");
            if (std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end()) {
                expected.insert(old.filename().string());
            }
        }

        const auto& logger = orvane_log::CreateLogger("main", logPath().string(), Level::Info);
        const std::string payload(1000, 'x');
        std::uintmax_t written = 0;
        // A line really takes 1035 bytes: 20 for the time, 14 for the two tags, 1000 for the
        // payload and 1 for the newline. Counting 1030 makes the loop write 1019 lines for a limit
        // of 1048576. The first 1013 fill 1048455 bytes, the next one rotates the file, and the
        // rest is far too little for a second rotation.
        while (written <= orvane_log::DefaultMaxLogSize) {
            logger.info("{}", payload);
            written += 1000 + 30;
        }
        orvane_log::setOutput(nullptr);  // waits for the clean-up of old files

        std::set<std::string> now_present = backups(logPath());
        std::set<std::string> fresh;
        for (const std::string& name : now_present) {
            // An old file that should have been deleted lands here too and makes the count below
            // 2.
            if (!expected.contains(name)) fresh.insert(name);
        }
        ASSERT_EQ(fresh.size(), 1u) << c.name;
        std::regex stamp(R"(boot-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)");
        EXPECT_TRUE(std::regex_match(*fresh.begin(), stamp)) << *fresh.begin();
        auto rotatedSize = fs::file_size(logPath().parent_path() / *fresh.begin());
        EXPECT_LE(rotatedSize, orvane_log::DefaultMaxLogSize) << c.name;
        // A file is rotated when the next line no longer fits, so it ends less than one line of
        // 1035 bytes below the limit.
        EXPECT_GT(rotatedSize, orvane_log::DefaultMaxLogSize - 1100) << c.name;
        EXPECT_EQ(now_present.size(), expected.size() + 1) << c.name;
        for (const std::string& name : expected) EXPECT_TRUE(now_present.contains(name)) << name;
    }
}

}  // namespace
