#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zarn/commands/progress_reporter.hpp"

using namespace commands;
using progress::PatchProgress;
using progress::StageProgress;

namespace {

std::vector<PatchProgress> drain(const progress::PatchQueue& queue) {
    std::vector<PatchProgress> out;
    while (auto p = queue->receive()) out.push_back(*p);
    return out;
}

}  // namespace

// StageCurrent counts the earlier records that reported their stage done, including repeated
// ones and the all-zero init record.
TEST(ProgressReporter, TurnsStageRecordsIntoPatchRecords) {
    struct Case {
        StageProgress in;
        int stageCurrent;
        const char* name;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0}, 1, "init"},
        {{1, 3, 3, 0, 0, 0}, 2, "download-metadata"},
        {{1, 3, 0, 3, 0, 0}, 2, "download-metadata"},
        {{2, 5, 1, 2, 1000, 400}, 3, "download-patch"},
        {{9, 1, 0, 1, 0, 0}, 3, ""},
        {{6, 0, 0, 0, 0, 0}, 4, "done"},
    };
    auto patch = core::makeQueue<PatchProgress>();
    {
        ProgressReporter reporter(3, patch);
        for (const auto& c : cases) ASSERT_TRUE(reporter.stages()->send(c.in));
        reporter.finish();
        EXPECT_TRUE(reporter.stages()->closed());
    }
    patch->close();

    auto got = drain(patch);
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].StageCount, 3);
        EXPECT_EQ(got[i].StageCurrent, c.stageCurrent);
        EXPECT_EQ(got[i].StageName, c.name);
        EXPECT_EQ(got[i].FilesTotal, c.in.OperationsTotal);
        EXPECT_EQ(got[i].FilesInProgress, c.in.OperationsInProgress);
        EXPECT_EQ(got[i].FilesDone, c.in.OperationsDone);
        EXPECT_EQ(got[i].AmountOfBytes, c.in.AmountOfBytes);
        EXPECT_EQ(got[i].AmountOfBytesProcessed, c.in.AmountOfBytesProcessed);
    }
}

// Without a patch queue the records are read and dropped; the reporter still ends when it is
// destroyed without an explicit finish.
TEST(ProgressReporter, WithoutPatchQueueDrainsAndEnds) {
    progress::StageQueue stages;
    {
        ProgressReporter reporter(3, nullptr);
        stages = reporter.stages();
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(stages->send(StageProgress{2, 300, 1, i, 0, 0}));
        sendStageDone(stages);
    }
    EXPECT_TRUE(stages->closed());
    EXPECT_FALSE(stages->receive().has_value());
}

TEST(ProgressScope, SendsInitAndClosesEveryQueueAfterForwarding) {
    auto patch = core::makeQueue<PatchProgress>();
    auto files = core::makeQueue<progress::FileProgress>();
    // A consumer reads while the operation runs, as the printers and forwarding tasks do.
    std::vector<PatchProgress> got;
    std::thread consumer([&] { got = drain(patch); });
    {
        ProgressScope scope(QUERY_STAGE_COUNT, {.Files = files, .Overall = patch});
        for (int i = 0; i < 250; ++i) scope.stages()->send(StageProgress{2, 300, 1, i, 0, 0});
        sendStageDone(scope.stages());
        EXPECT_FALSE(patch->closed());
        EXPECT_FALSE(files->closed());
    }
    EXPECT_TRUE(patch->closed());
    EXPECT_TRUE(files->closed());
    consumer.join();
    // Init, every stage record and the done record all arrived before the queue was closed.
    ASSERT_EQ(got.size(), 252u);
    EXPECT_EQ(got.front().StageName, "init");
    EXPECT_EQ(got.front().StageCurrent, 1);
    EXPECT_EQ(got[1].StageCurrent, 2);
    EXPECT_EQ(got.back().StageName, "done");
    EXPECT_EQ(got.back().StageCount, QUERY_STAGE_COUNT);
    EXPECT_FALSE(patch->send(PatchProgress{}));
}

// Leaving an operation by an early return or an exception closes the queues just the same.
TEST(ProgressScope, ClosesQueuesOnEveryWayOut) {
    auto patch = core::makeQueue<PatchProgress>();
    auto files = core::makeQueue<progress::FileProgress>();
    auto failingOperation = [&]() -> int {
        ProgressScope scope(PATCH_STAGE_COUNT, {.Files = files, .Overall = patch});
        throw std::runtime_error("boom");
    };
    EXPECT_THROW(failingOperation(), std::runtime_error);
    EXPECT_TRUE(patch->closed());
    EXPECT_TRUE(files->closed());
    auto got = drain(patch);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].StageName, "init");
    EXPECT_EQ(got[0].StageCount, PATCH_STAGE_COUNT);
}

TEST(ProgressScope, AcceptsMissingQueues) {
    ProgressScope scope(QUERY_STAGE_COUNT, {});
    sendStageDone(scope.stages());
    EXPECT_FALSE(scope.stages()->closed());
}
