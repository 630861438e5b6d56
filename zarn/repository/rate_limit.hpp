#pragma once
// The download speed limit of the whole process: one token bucket that every transfer of every
// batch takes its bytes from, so that parallel downloads (and batches running on different
// threads) together stay under one limit. The limit can be changed at any time; transfers that
// wait for their bytes then go on at the new rate at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string_view>

namespace zarn_repository {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Bytes per second; 0 lifts the limit. Wakes every waiting transfer.
    void setLimit(std::int64_t bytesPerSecond);
    std::int64_t limit() const;
    // Counts the changes of the limit, so that a transfer can tell that its settings are stale.
    std::uint64_t generation() const;

    // Takes `bytes` from the bucket and waits until the bucket is out of debt again, so that the
    // bytes taken since the limit was set never run ahead of it by more than one burst. Returns
    // false when `token` fired while waiting. Without a limit it returns at once.
    bool take(std::int64_t bytes, const std::stop_token& token);

    // What the bucket may hold: a short burst, so that a pause is not made up by a flood.
    static std::int64_t burstFor(std::int64_t bytesPerSecond);

private:
    void refill(Clock::time_point now);

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::int64_t limit_ = 0;
    std::uint64_t generation_ = 0;
    double tokens_ = 0;  // negative: bytes taken ahead of the rate
    Clock::time_point refilled_{};
};

// The limiter every download of this process goes through.
RateLimiter& DownloadRateLimiter();

// Reads a speed such as "500", "200K" or "1.5M" (K = 1024, M = 1024 * 1024, either case) into
// bytes per second; 0 means no limit.
bool ParseRate(std::string_view text, std::int64_t& bytesPerSecond);

}  // namespace zarn_repository
