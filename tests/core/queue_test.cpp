#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
