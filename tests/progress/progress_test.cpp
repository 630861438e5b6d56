/*
 * Pins down the arithmetic of the progress records and how a stage's counters become a patch
 * record on a queue. The records are plain values built in place; only the last test passes data
 * on, sending a StageProgress and reading back the resulting PatchProgress.
 */
#include <gtest/gtest.h>

#include "common/progress/progress.hpp"

using namespace progress;

TEST(FileProgress, PercentageIsRoundedDownAndNotClamped) {
    struct Case {
        std::int64_t completed, size, percent;
    };
    // 199 of 200 is 99.5 and gives 99. A size of 0 gives 0 instead of dividing by zero, but -1 is
    // used as an ordinary divisor: 500 * 100 / -1 = -50000.
    const Case cases[] = {{0, 0, 0},       {5, 0, 0},       {50, 200, 25},    {199, 200, 99},
                          {999, 1000, 99}, {300, 200, 150}, {500, -1, -50000}};
    for (const auto& c : cases) {
        // The record takes the size before the completed amount, the reverse of the order in Case.
        FileProgress p{"f", c.size, c.completed};
        EXPECT_EQ(p.Percentage(), c.percent) << c.completed << "/" << c.size;
    }
}

TEST(FileProgress, DoneOnlyWhenSizeEqualsCompleted) {
    EXPECT_TRUE((FileProgress{"f", 10, 10}.Done()));
    EXPECT_FALSE((FileProgress{"f", -1, 0}.Done()));
    EXPECT_FALSE((FileProgress{"f", -1, 5}.Done()));
}

TEST(PatchProgress, DoneNeedsBothStageAndFileCounters) {
    // Here the stage is the last one but only 4 of 5 files are done; the next case has all files
    // done at stage 2 of 3.
    EXPECT_FALSE((PatchProgress{3, 3, "x", 5, 0, 4}.Done()));
    EXPECT_FALSE((PatchProgress{3, 2, "x", 5, 0, 5}.Done()));
    EXPECT_TRUE((PatchProgress{3, 3, "x", 5, 0, 5}.Done()));
}

TEST(StageProgress, InitRecordIsDone) {
    EXPECT_TRUE(StageProgress{}.Done());
}

TEST(Stages, LookupTable) {
    const char* names[] = {"init",
                           "download-metadata",
                           "download-patch",
                           "download-dependencies",
                           "apply-dependencies",
                           "apply-patch",
                           "done"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(stageLookup(i), names[i]);
    // Ids past either end of the table give an empty name.
    EXPECT_EQ(stageLookup(9), "");
    EXPECT_EQ(stageLookup(-1), "");
}

TEST(SendPatchProgress, BuildsTheRecordAndIgnoresAMissingQueue) {
    auto q = core::makeQueue<PatchProgress>();
    const StageProgress stage{.StageId = STAGE_DOWNLOAD_PATCH,
                              .OperationsTotal = 10,
                              .OperationsInProgress = 2,
                              .OperationsDone = 3,
                              .AmountOfBytes = 1000,
                              .AmountOfBytesProcessed = 300};
    SendPatchProgress(q, stage, 4, 1);
    // A null queue is accepted and nothing is sent, so the record received below is from the first
    // call.
    SendPatchProgress(nullptr, stage, 1, 1);
    auto p = q->tryReceive();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->StageCount, 4);
    // The stage index passed in counts from 0 and the record counts from 1, so 1 becomes 2.
    EXPECT_EQ(p->StageCurrent, 2);
    EXPECT_EQ(p->StageName, "download-patch");
    EXPECT_EQ(p->FilesTotal, 10);
    EXPECT_EQ(p->FilesInProgress, 2);
    EXPECT_EQ(p->FilesDone, 3);
    EXPECT_EQ(p->AmountOfBytes, 1000);
    EXPECT_EQ(p->AmountOfBytesProcessed, 300);
    // A stage id without a name still sends a record, with the name left empty.
    SendPatchProgress(q, StageProgress{.StageId = 9}, 1, 0);
    EXPECT_EQ(q->tryReceive()->StageName, "");
}
