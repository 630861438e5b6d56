/*
 * Turns a program name into an absolute path. A name that contains a directory separator is
 * checked and resolved as it stands, without a search. A bare name is tried in the PATH folders
 * from left to right, with each suffix in turn, and the first regular file found wins.
 */
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/files/files.hpp"

namespace files {

namespace {

#ifdef _WIN32
constexpr char PATH_LIST_SEPARATOR = ';';
constexpr std::string_view DIRECTORY_SEPARATORS = "/\\";
// Programs are found by their name with ".exe" as well, as the command prompt does.
const std::vector<std::string> PROGRAM_SUFFIXES{"", ".exe"};
#else
constexpr char PATH_LIST_SEPARATOR = ':';
constexpr std::string_view DIRECTORY_SEPARATORS = "/";
const std::vector<std::string> PROGRAM_SUFFIXES{""};
#endif

}  // namespace

Result<fs::path> FindProgram(const std::string& name) {
    if (name.find_first_of(DIRECTORY_SEPARATORS) != std::string::npos) {
        if (auto info = Stat(name); !info) return std::unexpected(info.error());
        return Absolute(name);
    }
    // Without a PATH, the folders a POSIX shell would search.
    const char* path = std::getenv("PATH");
    const std::string_view list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::string_view dirs = list; !dirs.empty();) {
        auto end = dirs.find(PATH_LIST_SEPARATOR);
        std::string_view dir = dirs.substr(0, end);
        for (const auto& suffix : PROGRAM_SUFFIXES) {
            // An empty entry means the current folder: "/a::/b" tries "./name" in its second
            // round.
            fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / (name + suffix);
            if (auto info = Stat(candidate); info && info->isRegular()) return Absolute(candidate);
        }
        // Stops after the last entry: npos + 1 wraps to 0, so it would be searched forever.
        if (end == std::string_view::npos) break;
        dirs.remove_prefix(end + 1);
    }
    return core::fail("{} not found on PATH ({})", name, list.empty() ? "empty" : list);
}

}  // namespace files
