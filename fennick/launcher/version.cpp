/*
 * Compares version strings by splitting them into parts and weighing the parts position by
 * position. CompareVersions calls versionParts for both strings and partWeight wherever their
 * parts differ in text. Equal therefore means equal in weight, not in spelling: "1.0" equals
 * "1.0.0", and "1.01" equals "1.1".
 */
#include "fennick/launcher/version.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace fennick::launcher {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The version with separators unified and every run of other characters set off by dots;
// runs of dots are not collapsed yet.
std::string delimit(std::string_view version) {
    std::string out;
    out.reserve(version.size() * 2);
    bool inWord = false;
    for (char c : version) {
        if (c == '_' || c == '-' || c == '+') c = '.';
        bool word = c != '.' && !isDigit(c);
        // A dot goes in at each change between word and non-word characters: "1.0rc1" becomes
        // "1.0.rc.1". "1.0-beta" becomes "1.0..beta.", whose last dot later yields an empty part
        // of weight 0.
        if (word != inWord) out.push_back('.');
        inWord = word;
        out.push_back(c);
    }
    if (inWord) out.push_back('.');
    return out;
}

}  // namespace

std::vector<std::string> versionParts(std::string_view version) {
    std::string text = delimit(version);
    // Collapse every run of dots into one.
    text.erase(
        std::unique(text.begin(), text.end(), [](char a, char b) { return a == '.' && b == '.'; }),
        text.end());
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

long long partWeight(std::string_view part) {
    // Must come before the digit test, which an empty part would also pass.
    if (part.empty()) return 0;
    if (std::all_of(part.begin(), part.end(), isDigit)) {
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size()) return -7;
        return value;
    }
    // Names are matched with their case, so "Beta" falls through to -7.
    if (part == "dev") return -6;
    if (part == "alpha" || part == "a") return -5;
    if (part == "beta" || part == "b") return -4;
    if (part == "RC" || part == "rc") return -3;
    if (part == "#") return -2;
    if (part == "p" || part == "pl") return 1;
    return -7;
}

int CompareVersions(std::string_view a, std::string_view b) {
    std::vector<std::string> left = versionParts(a);
    std::vector<std::string> right = versionParts(b);
    std::size_t count = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < count; ++i) {
        bool haveLeft = i < left.size();
        bool haveRight = i < right.size();
        if (haveLeft && haveRight && left[i] == right[i]) continue;
        // A missing part weighs 0, so "1.0rc1" is older than "1.0" (-3 against 0) and "1.0p1" is
        // newer (1 against 0).
        long long l = haveLeft ? partWeight(left[i]) : 0;
        long long r = haveRight ? partWeight(right[i]) : 0;
        if (l < r) return -1;
        if (l > r) return 1;
    }
    return 0;
}

}  // namespace fennick::launcher
