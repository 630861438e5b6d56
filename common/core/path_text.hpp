#pragma once
// Paths resolved as text, without touching a file system: repository paths, address paths and
// relative paths that are joined before anything places them in a folder.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The elements of `parts` read as one path: every part is split at `separator` and at "/", empty
// elements and "." are dropped, and ".." removes the element before it. A ".." with nothing
// before it stays, unless the path is rooted (its first non-empty part begins with a separator):
// nothing lies above a root. The elements view the parts' text.
struct CleanPath {
    bool rooted = false;
    std::vector<std::string_view> elements;
};
CleanPath CleanPathElements(std::span<const std::string_view> parts, char separator);

// The cleaned elements joined with `separator`, after a leading one when rooted; "." when the
// result is empty.
std::string JoinClean(std::initializer_list<std::string_view> parts, char separator);

}  // namespace core
