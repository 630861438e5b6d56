/*
 * Checks the text, level and order of the progress lines. The first tests call the line builders
 * directly. The others capture the log, send records through queues and let the printers drain
 * them, so a queue has to be closed for its printer to end. Records appear as debug lines of
 * "main" and the closing line as Info, which is why quiet hides the former and keeps the latter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "zarn/zarn.console/log_setup.hpp"
#include "zarn/zarn.console/printers.hpp"

using console::PrinterStyle;
using orvane_log::Level;
using progress::FileProgress;
using progress::PatchProgress;

namespace {

TEST(Printers, FileLines) {
    struct Case {
        FileProgress record;
        PrinterStyle style;
        std::string line;
    };
    // Percentages are cut, not rounded: 999 of 1000 is 99.9 and prints 99. A size of 0 gives 0%
    // instead of a division by zero, and an unknown size of -1 goes through the same formula: 500
    // * 100 / -1 = -50000.
    const Case cases[] = {
        {{"1.1/data/a.bin", 1000, 999},
         PrinterStyle::Patch,
         "1.1/data/a.bin: 999 / 1000 bytes (99%)"},
        {{"1.1/data/a.bin", 1000, 999}, PrinterStyle::Query, "1.1/data/a.bin: 999 / 1000 (99%)"},
        {{"empty", 0, 0}, PrinterStyle::Patch, "empty: 0 / 0 bytes (0%)"},
        {{"unknown", -1, 500}, PrinterStyle::Query, "unknown: 500 / -1 (-50000%)"},
        {{"done", 200, 200}, PrinterStyle::Query, "done: 200 / 200 (100%)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console::fileProgressLine(c.record, c.style), c.line);
    }
}

TEST(Printers, StageLines) {
    // The stage number prints before the stage count, though the record holds the count first. The
    // files done come from the last value, 4; the 1 before it does not show.
    EXPECT_EQ(console::stageProgressLine(PatchProgress{5, 2, "download-patch", 10, 1, 4}),
              "download-patch (2/5): 4 out of 10 files done");
    EXPECT_EQ(console::doneLine(PrinterStyle::Patch), "Patching done");
    EXPECT_EQ(console::doneLine(PrinterStyle::Query), "Done");
    // An empty text means that this style has no closing line.
    EXPECT_EQ(console::doneLine(PrinterStyle::Check), "");
}

class PrinterTasks : public ::testing::Test {
protected:
    // Detaches the capture from the process-wide logger, so later tests do not write into it.
    void TearDown() override { orvane_log::setOutput(nullptr); }

    // Runs the stage printer over `records` on this thread and returns the capture.
    std::shared_ptr<testing_support::LogCapture> printStages(
        const std::vector<PatchProgress>& records, PrinterStyle style, bool quiet) {
        auto capture = testing_support::captureLog();
        console::configureLogger(quiet);
        auto queue = core::makeQueue<PatchProgress>(100);
        // All records are queued and the queue is closed before the printer starts. That lets it
        // run on this thread: it works through what is there, finds the queue closed and returns.
        for (const auto& r : records) queue->send(r);
        queue->close();
        console::printStageProgress(queue, style);
        return capture;
    }
};

TEST_F(PrinterTasks, StagePrinterAddsTheDoneLineAfterTheLastRecord) {
    const std::vector<PatchProgress> records = {
        {6, 2, "download-metadata", 3, 3, 0},
        {6, 6, "apply-patch", 5, 0, 4},  // last stage, files still missing
        {6, 6, "done", 0, 0, 0},         // complete
    };
    // Expected debug and Info messages for one combination of style and quiet flag.
    struct Case {
        PrinterStyle style;
        bool quiet;
        std::vector<std::string> debug;
        std::vector<std::string> info;
    };
    const std::vector<std::string> all = {"download-metadata (2/6): 0 out of 3 files done",
                                          "apply-patch (6/6): 4 out of 5 files done",
                                          "done (6/6): 0 out of 0 files done"};
    const Case cases[] = {
        {PrinterStyle::Patch, false, all, {"Patching done"}},
        {PrinterStyle::Query, false, all, {"Done"}},
        {PrinterStyle::Patch, true, {}, {"Patching done"}},
        {PrinterStyle::Check, false, all, {}},  // verify's check closes with no line
    };
    for (const auto& c : cases) {
        // Each case gets a new capture, so messages of the previous one cannot leak in.
        auto capture = printStages(records, c.style, c.quiet);
        EXPECT_EQ(capture->messages("main", Level::Debug), c.debug);
        EXPECT_EQ(capture->messages("main", Level::Info), c.info);
        // Without a closing line there is no order to check.
        if (c.info.empty()) continue;
        // The done line follows the record that completed the run.
        auto lines = capture->lines();
        ASSERT_FALSE(lines.empty());
        // The very last line being Info proves that the closing line came after all debug lines.
        EXPECT_NE(lines.back().find("[main] [INFO] "), std::string::npos);
    }
}

TEST_F(PrinterTasks, FilePrinterLogsEveryRecordUntilClosed) {
    auto capture = testing_support::captureLog();
    console::configureLogger(false);
    auto queue = core::makeQueue<FileProgress>(100);
    // Closing does not discard what is queued: both records must still be printed, including the
    // one of size 0.
    queue->send({"a", 10, 5});
    queue->send({"b", 0, 0});
    queue->close();
    console::printFileProgress(queue, PrinterStyle::Patch);
    EXPECT_EQ(capture->messages("main", Level::Debug),
              (std::vector<std::string>{"a: 5 / 10 bytes (50%)", "b: 0 / 0 bytes (0%)"}));
}

TEST_F(PrinterTasks, QuietSilencesOnlyTheConsoleDebugLines) {
    auto capture = testing_support::captureLog();
    // Quiet applies to the debug level of "main" alone; its Info lines and the debug lines of
    // "zarn" still pass.
    console::configureLogger(true);
    orvane_log::get("main").debug("hidden");
    orvane_log::get("main").info("shown");
    orvane_log::get("zarn").debug("other module");
    EXPECT_TRUE(capture->messages("main", Level::Debug).empty());
    EXPECT_EQ(capture->messages("main", Level::Info), std::vector<std::string>{"shown"});
    EXPECT_EQ(capture->messages("zarn", Level::Debug), std::vector<std::string>{"other module"});
}

// Once the queues are closed, the printers' end is waited for and every record has its line.
TEST_F(PrinterTasks, PrintersDrainTheirQueuesBeforeTheyEnd) {
    auto capture = testing_support::captureLog();
    console::configureLogger(false);
    auto patchQueue = core::makeQueue<PatchProgress>(100);
    auto fileQueue = core::makeQueue<FileProgress>(100);
    {
        // The inner scope matters: leaving it destroys the printers, which waits for their end, so
        // the checks below see the complete log. Both queues must be closed before that point.
        const console::Printers printers(patchQueue, fileQueue, PrinterStyle::Query);
        // Sends more records than the 100 given to makeQueue, while the printers are already
        // running. The done bytes cycle from 0 to 4 of 4.
        for (int i = 0; i < 150; ++i) fileQueue->send({"f", 4, i % 5});
        patchQueue->send({1, 1, "done", 0, 0, 0});
        patchQueue->close();
        fileQueue->close();
    }
    // 150 file lines plus one stage line.
    EXPECT_EQ(capture->messages("main", Level::Debug).size(), 151u);
    // Of the 150 file records, 30 reach 4 of 4, yet there is a single closing line: it comes from
    // the stage record, not from finished files.
    EXPECT_EQ(capture->messages("main", Level::Info), std::vector<std::string>{"Done"});
}

}  // namespace
