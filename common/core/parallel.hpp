#pragma once
// A loop over the indices 0..count-1 spread over a few threads: each thread claims the next
// unclaimed index until none is left or a body asks to stop. Indices are claimed in increasing
// order, so once the loop has ended every index below one that was claimed has been run to its
// end; a caller that records results by index gets them back in order.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/core/error.hpp"

namespace core {

// The threads a loop over files uses: one per core, at least one.
inline unsigned workerCount() {
    return std::max(1U, std::thread::hardware_concurrency());
}

// Runs body(index) for the indices below `count` on up to `workers` threads, the calling thread
// among them. A body returns false to stop the loop: the other threads finish the index they
// hold and claim no further one. The body must not throw. Returns once every thread has ended.
template <class Body>
void ParallelFor(std::size_t count, unsigned workers, Body&& body) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    auto work = [&] {
        while (!stopped.load(std::memory_order_relaxed)) {
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count) return;
            if (!body(index)) stopped.store(true, std::memory_order_relaxed);
        }
    };
    const std::size_t helpers =
        std::min<std::size_t>(workers, count) > 1 ? std::min<std::size_t>(workers, count) - 1 : 0;
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    try {
        for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones that started (and this one) do the work.
    }
    work();
}

// ParallelFor for jobs that may fail: job(index) returns a Status. After the first failure no
// further index is claimed; that failure is returned once every thread has ended.
template <class Job>
Status ParallelForEach(std::size_t count, unsigned workers, Job&& job) {
    std::mutex mutex;
    std::optional<Error> firstFailure;
    ParallelFor(count, workers, [&](std::size_t index) {
        Status done = job(index);
        if (done) return true;
        const std::lock_guard lock(mutex);
        if (!firstFailure) firstFailure = std::move(done.error());
        return false;
    });
    if (firstFailure) return std::unexpected(std::move(*firstFailure));
    return {};
}

}  // namespace core
