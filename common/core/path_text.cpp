/*
 * Resolves paths purely as text, using the element list as a stack that ".." pops, and writes the
 * result back with one uniform separator.
 */
#include "common/core/path_text.hpp"

namespace core {

CleanPath CleanPathElements(std::span<const std::string_view> parts, char separator) {
    auto isSeparator = [separator](char c) { return c == separator || c == '/'; };
    CleanPath path;
    bool first = true;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        // Later parts cannot change this: "a" and "/b" join to "a/b".
        if (first) path.rooted = isSeparator(part.front());
        first = false;
        std::size_t start = 0;
        // The loop also runs at start == size, where the empty element is dropped; end + 1 then
        // ends it.
        while (start <= part.size()) {
            std::size_t end = start;
            while (end < part.size() && !isSeparator(part[end])) ++end;
            std::string_view element = part.substr(start, end - start);
            if (element == "..") {
                // A kept ".." is never popped: "a/../../b" gives "../b", while the rooted
                // "/a/../../b" gives "/b".
                if (!path.elements.empty() && path.elements.back() != "..") {
                    path.elements.pop_back();
                } else if (!path.rooted) {
                    path.elements.push_back(element);
                }
            } else if (!element.empty() && element != ".") {
                path.elements.push_back(element);
            }
            start = end + 1;
        }
    }
    return path;
}

std::string JoinClean(std::initializer_list<std::string_view> parts, char separator) {
    const CleanPath path = CleanPathElements(std::span(parts.begin(), parts.size()), separator);
    // A rooted path without elements becomes a lone separator instead.
    if (!path.rooted && path.elements.empty()) return ".";
    std::string out = path.rooted ? std::string(1, separator) : std::string();
    for (std::size_t i = 0; i < path.elements.size(); ++i) {
        if (i > 0) out += separator;
        out += path.elements[i];
    }
    return out;
}

}  // namespace core
