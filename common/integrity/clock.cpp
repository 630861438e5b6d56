/*
 * Gives the current time in Unix seconds, from a replaceable function or else the system clock,
 * and holds the skew that callers add to it. Both settings are shared by the whole process: a
 * mutex guards the function and the skew is atomic, so one thread may set them while others read.
 */
#include "common/integrity/clock.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

namespace integrity {

namespace {

std::mutex clockMutex;
std::function<std::int64_t()> testClock;
std::atomic<std::int64_t> allowedSkew{DEFAULT_CLOCK_SKEW_SECONDS};

}  // namespace

std::int64_t ClockNow() {
    {
        std::scoped_lock lock(clockMutex);
        // Runs with the lock held, so the replacement must not call ClockNow or SetClock itself:
        // the mutex is not recursive.
        if (testClock) return testClock();
    }
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void SetClock(std::function<std::int64_t()> clock) {
    std::scoped_lock lock(clockMutex);
    testClock = std::move(clock);
}

void SetAllowedClockSkew(std::int64_t seconds) {
    allowedSkew = seconds < 0 ? 0 : seconds;
}

std::int64_t AllowedClockSkew() {
    return allowedSkew.load();
}

std::string FormatUnixTime(std::int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds instant{std::chrono::seconds(seconds)};
    // Rounds towards the past, so times before 1970 work: -1 gives 1969-12-31 with 23:59:59 left
    // over.
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss time{instant - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

std::string ClockOffMessage(std::string_view what, std::int64_t madeAt, std::int64_t now) {
    return fmt::format(
        "the clock of this computer is off: {} was made at {}, {} seconds ahead of the time here "
        "({}), more than the {} seconds allowed (the setting AllowedClockSkew); set the date "
        "and time",
        what, FormatUnixTime(madeAt), madeAt - now, FormatUnixTime(now), AllowedClockSkew());
}

}  // namespace integrity
