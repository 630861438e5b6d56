#pragma once
// Small text helpers that know nothing about the programs.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <concepts>
#include <expected>
#include <memory>
#include <string_view>
#include <system_error>

namespace core {

// ASCII letters compared without regard to case; every other byte must be equal.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The whole text as a decimal integer: digits with an optional leading "-" or "+" (a "+" not
// followed by a "-"), nothing before or after them. The error is std::errc::invalid_argument for
// any other text and std::errc::result_out_of_range for a number that T cannot hold.
template <std::integral T>
std::expected<T, std::errc> ParseDecimal(std::string_view text) {
    if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
    const char* first = std::to_address(text.begin());
    const char* last = std::to_address(text.end());
    T value{};
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    if (text.empty() || ec == std::errc::invalid_argument || end != last) {
        return std::unexpected(std::errc::invalid_argument);
    }
    if (ec != std::errc()) return std::unexpected(ec);
    return value;
}

}  // namespace core
