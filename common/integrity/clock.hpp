#pragma once
// The time against which signatures and document dates are judged, and how far in the future a
// signature or a document may have been made before the gap is put down to a clock that is off.
// Publishers' and users' clocks drift apart by seconds to minutes; a just-signed document must
// not be refused for that.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace integrity {

// A few minutes: more than ordinary drift, far less than any validity period of the chain.
inline constexpr std::int64_t DEFAULT_CLOCK_SKEW_SECONDS = 300;

// Seconds since 1970-01-01T00:00:00Z: the system clock, or the clock a test set.
std::int64_t ClockNow();

// Replaces the clock (tests); an empty function restores the system clock.
void SetClock(std::function<std::int64_t()> clock);

// How many seconds ahead of ClockNow a signature or a document date may lie. Set once at
// start-up from the configuration; negative values count as 0.
void SetAllowedClockSkew(std::int64_t seconds);
std::int64_t AllowedClockSkew();

// The error text for something made further ahead than the allowed skew: names both times and
// the setting, since the fix is a clock and not the repository.
std::string ClockOffMessage(std::string_view what, std::int64_t madeAt, std::int64_t now);

// A Unix time as an RFC 3339 date-time in UTC ("2027-01-04T16:05:00Z").
std::string FormatUnixTime(std::int64_t seconds);

}  // namespace integrity
