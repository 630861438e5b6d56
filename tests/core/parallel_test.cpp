// The loop over indices on several threads: every index runs exactly once whatever the number of
// threads, and a body that stops the loop leaves every lower index run and few higher ones.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/core/parallel.hpp"

namespace {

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
        for (std::size_t i = 0; i <= STOP_AT; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
        std::size_t after = 0;
        for (std::size_t i = STOP_AT + 1; i < COUNT; ++i) after += runs[i].load();
        // Other threads finish what they hold and may claim a few more before they see the stop.
        EXPECT_LT(after, (COUNT - STOP_AT) / 2) << "indices after the stop";
        if (workers == 1) {
            EXPECT_EQ(after, 0u);
        }
    }
}

}  // namespace
