#pragma once
// Small text helpers of the manifest format: white-space trimming by the Unicode white-space
// rules (so that what the writer quotes for a leading space is exactly what the reader trims),
// and the list form in which error messages quote the columns of a row.

#include <string>
#include <string_view>
#include <vector>

namespace manifest {

// The byte length of the white-space character at the start (or end) of `text`, 0 when there
// is none. White space is ASCII tab, LF, VT, FF, CR and space, and the Unicode spaces U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 in UTF-8.
std::size_t leadingSpaceLength(std::string_view text);
std::size_t trailingSpaceLength(std::string_view text);

// `text` without the white space around it.
std::string_view trimSpace(std::string_view text);
inline bool isBlank(std::string_view text) {
    return trimSpace(text).empty();
}

// "[a b c]": the items separated by single spaces inside square brackets.
std::string listText(const std::vector<std::string_view>& items);

}  // namespace manifest
