#pragma once
// Runs independent jobs (hashing files, making deltas) on a few threads of our own.

#include <cstddef>
#include <functional>

#include "common/core/error.hpp"

namespace publisher {

// One worker per logical processor.
unsigned defaultWorkers();

// Runs job(0) .. job(count - 1) on up to `workers` threads. After the first failure no new job
// starts; that failure is returned once the running jobs have ended.
core::Status forEachParallel(std::size_t count, unsigned workers,
                             const std::function<core::Status(std::size_t)>& job);

}  // namespace publisher
