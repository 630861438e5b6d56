#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "common/core/cancel.hpp"
#include "common/core/queue.hpp"

using namespace std::chrono_literals;

TEST(Queue, DeliversInOrderAndEndsAfterCloseAndDrain) {
    core::Queue<int> q(10);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.send(i));
    q.close();
    EXPECT_FALSE(q.send(99));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(q.receive(), i);
    EXPECT_EQ(q.receive(), std::nullopt);
}

TEST(Queue, FullQueueMakesTheSenderWait) {
    core::Queue<int> q(2);
    q.send(1);
    q.send(2);
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
        q.send(3);
        sent = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(q.receive(), 1);
    sender.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(q.size(), 2u);
}

TEST(Queue, CloseReleasesAWaitingSenderAndReceiver) {
    core::Queue<int> full(1);
    full.send(1);
    std::jthread sender([&] { EXPECT_FALSE(full.send(2)); });
    core::Queue<int> empty(1);
    std::jthread receiver([&] { EXPECT_EQ(empty.receive(), std::nullopt); });
    std::this_thread::sleep_for(20ms);
    full.close();
    empty.close();
}

TEST(Queue, StopTokenEndsAWait) {
    core::Queue<int> q(1);
    core::CancelContext ctx;
    std::jthread receiver([&] { EXPECT_EQ(q.receive(ctx.token()), std::nullopt); });
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
    receiver.join();
    EXPECT_TRUE(ctx.cancelled());
}

// A gathering queue wakes its receiver late on purpose; these cases check every way that must
// still wake it. Each receive runs on a thread of its own and is given ten seconds: with a wake
// missing it would wait for the whole gather window (an hour) or for ever.
TEST(GatheringQueue, WakesItsReceiverWhenItMust) {
    struct Case {
        const char* name;
        std::chrono::milliseconds gather;
        // Runs while the receiver waits; gives the value the receiver must end with.
        std::function<std::optional<int>(core::Queue<int>&, core::CancelContext&)> act;
    };
    const Case cases[] = {
        {"half full", std::chrono::hours(1),
         [](core::Queue<int>& q, core::CancelContext&) -> std::optional<int> {
             q.send(1);
             q.send(2);  // capacity 4: the second value fills half of it
             return 1;
         }},
        {"closed", std::chrono::hours(1),
         [](core::Queue<int>& q, core::CancelContext&) -> std::optional<int> {
             q.close();
             return std::nullopt;
         }},
        {"cancelled", std::chrono::hours(1),
         [](core::Queue<int>&, core::CancelContext& ctx) -> std::optional<int> {
             ctx.cancel();
             return std::nullopt;
         }},
        {"one value after the window", 20ms,
         [](core::Queue<int>& q, core::CancelContext&) -> std::optional<int> {
             std::this_thread::sleep_for(200ms);  // the receiver is past its window by now
             q.send(7);
             return 7;
         }},
    };
    for (const Case& c : cases) {
        core::Queue<int> q(4, c.gather);
        core::CancelContext ctx;
        auto received = std::async(std::launch::async, [&] { return q.receive(ctx.token()); });
        std::this_thread::sleep_for(20ms);  // the receiver waits
        const std::optional<int> expected = c.act(q, ctx);
        ASSERT_EQ(received.wait_for(10s), std::future_status::ready) << c.name;
        EXPECT_EQ(received.get(), expected) << c.name;
        q.close();  // lets a failed case's thread end
    }
}

TEST(GatheringQueue, DeliversEveryValueInOrder) {
    core::Queue<int> q(8, 1ms);
    std::vector<int> got;
    std::jthread receiver([&] {
        while (auto v = q.receive()) got.push_back(*v);
    });
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.send(i));
    q.close();
    receiver.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}
