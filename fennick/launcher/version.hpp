#pragma once
// Ordering of version strings such as "2020.6", "1.0rc1" or "1.0-beta".
//
// Each string is brought into a canonical form ("_", "-" and "+" become ".", every run of
// characters other than dots and digits is set off by dots, repeated dots collapse) and split at
// the dots. Parts are weighed: digits by their value, "dev" -6, "alpha"/"a" -5, "beta"/"b" -4,
// "RC"/"rc" -3, "#" -2, "p"/"pl" 1, an empty part 0, anything else -7 (a number beyond the
// signed 64-bit range included). The first position whose weights differ decides; a list that
// has ended weighs 0 at the remaining positions.

#include <string>
#include <string_view>
#include <vector>

namespace fennick::launcher {

// The parts of a version's canonical form; an empty string gives one empty part.
std::vector<std::string> versionParts(std::string_view version);

// The weight of one canonical part.
long long partWeight(std::string_view part);

// Negative when a is older than b, zero when they are equal, positive when a is newer.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace fennick::launcher
