/*
 * Finds white space at either end of UTF-8 text and joins text items into a bracketed list.
 * Trimming asks for the byte length of one space character at a time and cuts that many bytes
 * until the answer is 0. Both length functions share one table of multi-byte spaces, tried after
 * the ASCII test.
 */
#include "common/manifest/text.hpp"

namespace manifest {

namespace {

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The UTF-8 forms of the non-ASCII white-space characters.
constexpr std::string_view UNICODE_SPACES[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

}  // namespace

std::size_t leadingSpaceLength(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.front())) return 1;
    // The table's first bytes are C2, E1, E2 and E3, so a lower byte cannot start an entry.
    if (static_cast<unsigned char>(text.front()) < 0xC2) return 0;
    for (std::string_view space : UNICODE_SPACES) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.back())) return 1;
    if (static_cast<unsigned char>(text.back()) < 0x80) return 0;
    for (std::string_view space : UNICODE_SPACES) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

// Returns a view into the caller's bytes, which must outlive it. Text of spaces alone ends up
// empty, where both lengths are 0 and the loops stop.
std::string_view trimSpace(std::string_view text) {
    while (std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
    return text;
}

std::string listText(const std::vector<std::string_view>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    out += ']';
    return out;
}

}  // namespace manifest
