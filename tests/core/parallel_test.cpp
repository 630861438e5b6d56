// The loop over indices on several threads: every index runs exactly once whatever the number of
// threads, and a body that stops the loop leaves every lower index run and few higher ones. The
// form for jobs that may fail stops at a failure and returns it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/core/parallel.hpp"

namespace {

// After a loop that stopped at index `stop`: every index up to it ran once, and few after it.
// Other threads finish what they hold and may claim a few more before they see the stop; a
// single thread claims none.
void expectStoppedAt(const std::vector<std::atomic<int>>& runs, std::size_t stop,
                     unsigned workers) {
    for (std::size_t i = 0; i <= stop; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    std::size_t after = 0;
    for (std::size_t i = stop + 1; i < runs.size(); ++i) after += runs[i].load();
    EXPECT_LT(after, (runs.size() - stop) / 2) << "indices after the stop";
    if (workers == 1) {
        EXPECT_EQ(after, 0u);
    }
}

TEST(ParallelFor, RunsEveryIndexOnce) {
    struct Case {
        std::size_t count;
        unsigned workers;
    };
    for (const Case& c : {Case{0, 4}, Case{1, 4}, Case{7, 1}, Case{1000, 2}, Case{1000, 8},
                          Case{3, 16}, Case{50, 0}}) {
        SCOPED_TRACE(testing::Message() << c.count << " indices on " << c.workers);
        std::vector<std::atomic<int>> runs(c.count);
        core::ParallelFor(c.count, c.workers, [&](std::size_t index) {
            runs[index].fetch_add(1);
            return true;
        });
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
}

TEST(ParallelFor, UsesSeveralThreads) {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::atomic<int> waiting{0};
    // Each of the first two bodies waits (bounded) for the other, so both must run at once.
    core::ParallelFor(2, 2, [&](std::size_t) {
        {
            std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
        }
        waiting.fetch_add(1);
        for (int i = 0; i < 2000 && waiting.load() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    });
    EXPECT_EQ(seen.size(), 2u);
}

TEST(ParallelFor, AStopLeavesEveryLowerIndexRunAndEndsTheLoop) {
    for (unsigned workers : {1U, 2U, 4U}) {
        SCOPED_TRACE(workers);
        constexpr std::size_t COUNT = 2000, STOP_AT = 500;
        std::vector<std::atomic<int>> runs(COUNT);
        core::ParallelFor(COUNT, workers, [&](std::size_t index) {
            runs[index].fetch_add(1);
            // Slow bodies after the stop: a loop that ignored it would run them all.
            if (index > STOP_AT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return index != STOP_AT;
        });
        expectStoppedAt(runs, STOP_AT, workers);
    }
}

TEST(ParallelForEach, RunsEveryJobAndSucceedsWhenAllDo) {
    for (unsigned workers : {0U, 1U, 4U}) {
        SCOPED_TRACE(workers);
        std::vector<std::atomic<int>> runs(300);
        auto done = core::ParallelForEach(runs.size(), workers, [&](std::size_t index) {
            runs[index].fetch_add(1);
            return core::Status{};
        });
        EXPECT_TRUE(done);
        for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
    EXPECT_TRUE(core::ParallelForEach(
        0, 4, [](std::size_t) -> core::Status { return core::fail("never run"); }));
}

TEST(ParallelForEach, AFailureEndsTheLoopAndIsReturned) {
    for (unsigned workers : {1U, 2U, 4U}) {
        SCOPED_TRACE(workers);
        constexpr std::size_t COUNT = 2000, FAIL_AT = 300;
        std::vector<std::atomic<int>> runs(COUNT);
        auto done = core::ParallelForEach(COUNT, workers, [&](std::size_t index) -> core::Status {
            runs[index].fetch_add(1);
            if (index > FAIL_AT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (index == FAIL_AT) return core::fail("job {} failed", index);
            return {};
        });
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "job 300 failed");
        expectStoppedAt(runs, FAIL_AT, workers);
    }
}

// Several jobs failing at once: one of their failures comes back, whole.
TEST(ParallelForEach, OneOfSeveralFailuresIsReturned) {
    auto done = core::ParallelForEach(64, 8, [](std::size_t index) -> core::Status {
        if (index % 2 == 1) return core::fail("odd {}", index);
        return {};
    });
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message().starts_with("odd ")) << done.error().message();
}

}  // namespace
