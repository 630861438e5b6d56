#include "common/core/json_depth.hpp"

namespace core {

// Brackets inside strings do not count; a backslash escapes the next character of a string.
Status CheckJsonDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return fail("JSON nesting deeper than {} levels", limit);
        } else if (c == ']' || c == '}') {
            if (depth == 0) return {};    // not valid JSON; the parser says so
            if (--depth == 0) return {};  // the end of the first value
        }
    }
    return {};
}

}  // namespace core
