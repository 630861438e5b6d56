#pragma once
// Small text helpers that know nothing about the programs.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace core {

// ASCII letters compared without regard to case; every other byte must be equal.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace core
