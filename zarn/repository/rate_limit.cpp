/*
 * Paces downloads by letting callers run into debt and sleep it off. take() subtracts its bytes at
 * once, then waits until refill() has brought the balance back to zero; setLimit() changes the
 * rate and wakes the waiters, which work out their wait again. One mutex guards the shared state
 * and is released during the wait.
 */
#include "zarn/repository/rate_limit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zarn_repository {

namespace {

constexpr std::int64_t MIN_BURST = 16 * 1024;

}  // namespace

std::int64_t RateLimiter::burstFor(std::int64_t bytesPerSecond) {
    // A tenth of a second's worth: 1048576 bytes per second allow 104857. Below 163840 the minimum
    // of 16 KiB applies.
    return std::max(MIN_BURST, bytesPerSecond / 10);
}

void RateLimiter::setLimit(std::int64_t bytesPerSecond) {
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // Must come before limit_ changes, so that the time already passed is credited at the old
        // rate.
        if (limit_ > 0) refill(now);
        // A new limit starts from an empty bucket: what was taken ahead of the old rate is paid
        // back at the new one, and nothing saved up under no limit floods through.
        if (limit_ == 0 || tokens_ > 0) tokens_ = 0;
        limit_ = std::max<std::int64_t>(0, bytesPerSecond);
        refilled_ = now;
        ++generation_;
    }
    changed_.notify_all();
}

std::int64_t RateLimiter::limit() const {
    std::lock_guard lock(mutex_);
    return limit_;
}

std::uint64_t RateLimiter::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// The caller must hold mutex_.
void RateLimiter::refill(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    refilled_ = now;
    if (seconds <= 0) return;
    tokens_ = std::min(static_cast<double>(burstFor(limit_)),
                       tokens_ + seconds * static_cast<double>(limit_));
}

bool RateLimiter::take(std::int64_t bytes, const std::stop_token& token) {
    std::unique_lock lock(mutex_);
    if (limit_ == 0) return true;
    refill(Clock::now());
    // Taken before waiting, so a chunk larger than the burst still gets through. From an empty
    // bucket at 1000 bytes per second, 500 bytes mean half a second; a second caller adds to the
    // same debt and waits longer.
    tokens_ -= static_cast<double>(bytes);
    while (limit_ > 0 && tokens_ < 0) {
        if (token.stop_requested()) return false;
        const auto wait = std::chrono::duration<double>(-tokens_ / static_cast<double>(limit_));
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
        // Woken early by a new limit or by the token; either way the debt is looked at again.
        const std::uint64_t seen = generation_;
        // The predicate sends a spurious wake-up back to sleep.
        changed_.wait_until(lock, token, until, [&] { return generation_ != seen; });
        if (limit_ > 0) refill(Clock::now());
    }
    return !token.stop_requested();
}

RateLimiter& DownloadRateLimiter() {
    static RateLimiter limiter;
    return limiter;
}

bool ParseRate(std::string_view text, std::int64_t& bytesPerSecond) {
    if (text.empty()) return false;
    double factor = 1;
    switch (text.back()) {
        case 'k':
        case 'K':
            factor = 1024;
            text.remove_suffix(1);
            break;
        case 'm':
        case 'M':
            factor = 1024.0 * 1024.0;
            text.remove_suffix(1);
            break;
        default: break;
    }
    // Also refuses a lone "K", which is empty once its suffix is gone.
    if (text.empty() || text.front() == '-' || text.front() == '+') return false;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return false;
    }
    const double bytes = std::floor(value * factor);
    // The upper bound keeps the cast within 64 bits; bytesPerSecond is left untouched on every
    // failure.
    if (bytes < 0 || bytes > 1e15) return false;
    bytesPerSecond = static_cast<std::int64_t>(bytes);
    return true;
}

}  // namespace zarn_repository
