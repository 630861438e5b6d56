/*
 * Threads draw job numbers from one shared counter until it runs out or a job fails; the calling
 * thread works alongside the pool.
 */
#include "publisher/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace publisher {

unsigned defaultWorkers() {
    // hardware_concurrency() may return 0 when the number is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

core::Status forEachParallel(std::size_t count, unsigned workers,
                             const std::function<core::Status(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::optional<core::Error> firstFailure;
    auto work = [&] {
        for (;;) {
            if (failed.load()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            if (auto done = job(i); !done) {
                std::lock_guard lock(mutex);
                // Several running jobs can fail; the first to take the lock is reported.
                if (!firstFailure) firstFailure = done.error();
                failed = true;
            }
        }
    };
    {
        const std::size_t threads = std::min<std::size_t>(std::max(1u, workers), count);
        std::vector<std::jthread> pool;
        // Starts at 1 because the caller is a worker too: four workers mean three new threads. The
        // jthreads join at the end of this block, before `firstFailure` is read.
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
    }
    if (firstFailure) return std::unexpected(*firstFailure);
    return {};
}

}  // namespace publisher
