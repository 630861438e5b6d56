#include "common/manifest/path_limits.hpp"

namespace manifest {

namespace {

// The length of UTF-8 text in the platform's units: UTF-16 units on Windows (one per character,
// two for one beyond U+FFFF, which takes four bytes), bytes elsewhere.
std::size_t platformLength(std::string_view text) {
#ifdef _WIN32
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;  // a lead byte or ASCII
        if ((c & 0xF8) == 0xF0) ++units;  // a four-byte sequence: a surrogate pair
    }
    return units;
#else
    return text.size();
#endif
}

}  // namespace

core::Status CheckPathLength(std::string_view path) {
    if (const std::size_t length = platformLength(path); length > MAX_PATH_LENGTH) {
        return core::fail("path is longer than this system allows ({} of at most {}): {}...",
                          length, MAX_PATH_LENGTH, path.substr(0, 80));
    }
    for (std::string_view rest = path; !rest.empty();) {
        const auto slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (const std::size_t length = platformLength(name); length > MAX_NAME_LENGTH) {
            return core::fail(
                "path holds a name longer than this system allows ({} of at most {}): {}...",
                length, MAX_NAME_LENGTH, name.substr(0, 80));
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return {};
}

}  // namespace manifest
