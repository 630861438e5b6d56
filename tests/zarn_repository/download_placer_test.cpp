// The download engine's placer: the files handed to it are placed on its thread, in the order
// they were handed over, each with its own outcome, and none is dropped when it is destroyed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zarn/repository/download_placer.hpp"
#include "zarn/repository/transfer.hpp"

namespace {

using namespace std::chrono_literals;
using zarn_repository::download::Placer;
using zarn_repository::download::Transfer;

// Transfers whose index says how each is placed: 1 fails, 2 throws, anything else is placed.
struct Placements {
    // Guards the two vectors below while the placer's thread adds to them.
    std::mutex mutex;
    std::vector<std::size_t> order;
    std::vector<std::thread::id> threads;
    // Atomic because the announcement may come from a thread other than the test's.
    std::atomic<int> announced{0};

    // The returned function keeps a pointer to this object, so a Placements must outlive the
    // Placer using it. The tests declare it first for that reason.
    Placer::Place place() {
        return [this](Transfer& t) -> core::Status {
            std::this_thread::sleep_for(2ms);  // slower than handing over: rounds pile up
            {
                std::lock_guard lock(mutex);
                order.push_back(t.index);
                threads.push_back(std::this_thread::get_id());
            }
            if (t.index == 1) return core::fail("cannot rename");
            if (t.index == 2) throw std::runtime_error("out of memory");
            return {};
        };
    }
    std::function<void()> placed() {
        return [this] { ++announced; };
    }
};

// The tests hand out pointers into this vector, so it must not grow or be destroyed while a placer
// works on it.
std::vector<Transfer> transfers(std::size_t count) {
    std::vector<Transfer> made(count);
    for (std::size_t i = 0; i < count; ++i) made[i].index = i;
    return made;
}

TEST(Placer, PlacesOnItsThreadInOrderWithEachOutcome) {
    Placements placements;
    auto files = transfers(6);
    Placer placer(placements.place(), placements.placed());
    placer.submit({&files[0], &files[1]});
    placer.submit({&files[2]});
    placer.submit({&files[3], &files[4], &files[5]});
    std::vector<Placer::Outcome> outcomes = placer.take();
    // take() may return just the outcomes finished so far; takeAll() waits for the rest. Joined in
    // this order, they must match the order of submission.
    for (auto& outcome : placer.takeAll()) outcomes.push_back(std::move(outcome));
    EXPECT_FALSE(placer.ready());

    ASSERT_EQ(outcomes.size(), 6u);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].transfer, &files[i]);
        EXPECT_EQ(bool(outcomes[i].placed), i != 1 && i != 2) << i;
    }
    EXPECT_EQ(outcomes[1].placed.error().message(), "cannot rename");
    // An exception from the place function becomes that file's failed outcome, and files 3 to 5
    // are still placed.
    EXPECT_NE(outcomes[2].placed.error().message().find("out of memory"), std::string::npos);
    EXPECT_EQ(placements.order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    for (std::thread::id id : placements.threads) EXPECT_NE(id, std::this_thread::get_id());
    // How many announcements come depends on how the rounds fall together, so just one is
    // required.
    EXPECT_GE(placements.announced.load(), 1);
}

TEST(Placer, DestroyedItStillPlacesWhatItWasGiven) {
    Placements placements;
    auto files = transfers(4);
    {
        // The inner block destroys the placer before the check, with no outcome taken. Its
        // destructor has to finish both files first.
        Placer placer(placements.place(), placements.placed());
        placer.submit({&files[0], &files[3]});
    }
    EXPECT_EQ(placements.order, (std::vector<std::size_t>{0, 3}));
}

TEST(Placer, WithNothingHandedOverTakeAllDoesNotWait) {
    Placements placements;
    Placer placer(placements.place(), placements.placed());
    // With nothing outstanding, waiting for an outcome would hang the test, so an empty list must
    // come back.
    EXPECT_TRUE(placer.takeAll().empty());
    EXPECT_TRUE(placements.order.empty());
}

}  // namespace
