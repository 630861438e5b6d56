/*
 * Runs a single worker thread that calls a blocking placing function on transfers and collects the
 * results. Pointers go from submit into a waiting list, run takes that list as one round, and the
 * outcomes gather until take or takeAll empties them. One mutex guards both lists, the busy count
 * and the stop flag, and is released during the callbacks.
 */
#include "zarn/repository/download_placer.hpp"

#include <exception>
#include <utility>

namespace zarn_repository::download {

Placer::Placer(Place place, std::function<void()> placed)
    : place_(std::move(place)), placed_(std::move(placed)) {}

Placer::~Placer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Placer::submit(const std::vector<Transfer*>& transfers) {
    if (transfers.empty()) return;
    {
        std::lock_guard lock(mutex_);
        waiting_.insert(waiting_.end(), transfers.begin(), transfers.end());
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    // Wakes all waiters because run and takeAll share this condition variable with different
    // conditions; a single wake could reach only takeAll.
    changed_.notify_all();
}

std::vector<Placer::Outcome> Placer::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(outcomes_, {});
}

std::vector<Placer::Outcome> Placer::takeAll() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.empty() && working_ == 0; });
    return std::exchange(outcomes_, {});
}

bool Placer::ready() {
    std::lock_guard lock(mutex_);
    return !outcomes_.empty();
}

// Takes every waiting transfer at once and places them outside the lock; the files handed over
// before the destructor ran are placed even then, so that none is left half done.
void Placer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        // An empty list here means stopping_ woke the wait; with work left, another round runs
        // first.
        if (waiting_.empty()) return;
        std::vector<Transfer*> round = std::exchange(waiting_, {});
        // Set under the same lock that empties waiting_, so takeAll cannot mistake a round in
        // progress for idleness.
        working_ = round.size();
        lock.unlock();
        std::vector<Outcome> done;
        done.reserve(round.size());
        for (Transfer* t : round) {
            core::Status placed;
            try {
                placed = place_(*t);
            } catch (const std::exception& err) {
                placed = core::fail("placing a downloaded file: {}", err.what());
            }
            done.push_back(Outcome{t, std::move(placed)});
        }
        lock.lock();
        for (Outcome& outcome : done) outcomes_.push_back(std::move(outcome));
        working_ = 0;
        changed_.notify_all();
        lock.unlock();
        // Called unlocked, after the outcomes are stored; takeAll may return before this call.
        placed_();
        lock.lock();
    }
}

}  // namespace zarn_repository::download
