#pragma once
// Dates of the metadata document: RFC 3339 date-times that are carried through unchanged, with
// the offset they were written in. The zero value is 0001-01-01T00:00:00Z.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace repository {

struct DateTime {
    // Seconds since 1970-01-01T00:00:00Z of the instant; the default is the zero value.
    std::int64_t unixSeconds = -62135596800;
    std::int32_t nanoseconds = 0;    // 0 .. 999,999,999
    std::int32_t offsetMinutes = 0;  // east of UTC, as written

    bool isZero() const { return unixSeconds == -62135596800 && nanoseconds == 0; }
    bool operator==(const DateTime&) const = default;
};

// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)" and checks every field's range.
core::Result<DateTime> ParseDateTime(std::string_view text);

// The RFC 3339 form: the fraction of a second only when it is not zero, without trailing zeros;
// "Z" for a zero offset.
std::string FormatDateTime(const DateTime& time);

// The current time as the documents write it: whole seconds, UTC.
DateTime Now();

}  // namespace repository
