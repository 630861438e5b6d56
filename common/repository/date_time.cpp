/*
 * Converts between RFC 3339 text and an instant held as UTC seconds, nanoseconds and the offset it
 * was written with. Parsing reads date and time at fixed positions, then steps through the
 * optional fraction and the offset, and subtracts the offset to reach UTC. Formatting adds the
 * offset back, so the text shows the same local time.
 */
#include "common/repository/date_time.hpp"

#include <chrono>

namespace repository {

namespace {

using namespace std::chrono;

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t width, int& value) {
    if (pos + width > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

core::Result<DateTime> invalid(std::string_view text) {
    return core::fail("invalid RFC 3339 date-time \"{}\"", text);
}

}  // namespace

core::Result<DateTime> ParseDateTime(std::string_view text) {
    int year, month, day, hour, minute, second;
    // The length test stands before text[4]; 20 is the length of "2024-01-02T03:04:05Z" and keeps
    // the fixed indexes, and text[19] below, in bounds.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return invalid(text);
    }
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // date.ok() refuses days the month lacks, such as 30 February. Second 60 is refused too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return invalid(text);

    std::size_t pos = 19;
    std::int32_t nanos = 0;
    if (text[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        std::size_t count = pos - start;
        if (count == 0 || count > 9) return invalid(text);
        // Missing places count as zeros: ".25" gives 250000000. Ten or more digits were refused
        // above, not cut.
        for (std::size_t i = 0; i < 9; ++i) {
            nanos = nanos * 10 + (i < count ? text[start + i] - '0' : 0);
        }
    }
    int offset = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int offHour, offMinute;
        if (!digits(text, pos + 1, 2, offHour) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, offMinute) || offHour > 23 || offMinute > 59) {
            return invalid(text);
        }
        offset = (offHour * 60 + offMinute) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return invalid(text);
    }
    if (pos != text.size()) return invalid(text);

    // A local 01:00 at +01:00 on 1970-01-01 is 3600 seconds; taking off 60 minutes leaves 0.
    std::int64_t local = sys_days(date).time_since_epoch().count() * 86400LL + hour * 3600LL +
                         minute * 60LL + second;
    return DateTime{local - offset * 60LL, nanos, offset};
}

std::string FormatDateTime(const DateTime& time) {
    std::int64_t local = time.unixSeconds + time.offsetMinutes * 60LL;
    // Rounds down for times before 1970, where plain division rounds toward zero: -1 gives day -1
    // and second 86399, so 23:59:59 of the day before.
    std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    std::int64_t secondsOfDay = local - days * 86400;
    year_month_day date{sys_days(std::chrono::days(days))};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                                  unsigned(date.month()), unsigned(date.day()), secondsOfDay / 3600,
                                  secondsOfDay / 60 % 60, secondsOfDay % 60);
    if (time.nanoseconds != 0) {
        // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000", then "005". The
        // loop ends because the value is not zero.
        std::string fraction = fmt::format("{:09}", time.nanoseconds);
        while (fraction.back() == '0') fraction.pop_back();
        out += '.';
        out += fraction;
    }
    if (time.offsetMinutes == 0) {
        out += 'Z';
    } else {
        // The sign is taken off first: -90 prints as "-01:30", whereas dividing it directly would
        // leave -30 minutes.
        int minutes = time.offsetMinutes < 0 ? -time.offsetMinutes : time.offsetMinutes;
        out += fmt::format("{}{:02}:{:02}", time.offsetMinutes < 0 ? '-' : '+', minutes / 60,
                           minutes % 60);
    }
    return out;
}

DateTime Now() {
    DateTime time;
    time.unixSeconds = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    return time;
}

}  // namespace repository
