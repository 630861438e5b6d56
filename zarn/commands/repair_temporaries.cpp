#include "zarn/commands/repair_temporaries.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>

#include "common/files/files.hpp"
#include "orvane-log/log.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SUFFIX = ".tmp";
constexpr std::size_t RANDOM_DIGITS = 16;

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// The entry names of the manifest by the folder that holds them ("" for the root).
std::map<std::string_view, std::set<std::string_view>> namesByFolder(
    const manifest::Manifest& complete) {
    std::map<std::string_view, std::set<std::string_view>> folders;
    for (const manifest::FileEntry& entry : complete.FileEntries) {
        const std::string_view path = entry.Path();
        const auto slash = path.rfind('/');
        const std::string_view folder =
            slash == std::string_view::npos ? "" : path.substr(0, slash);
        const std::string_view name =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!name.empty()) folders[folder].insert(name);
    }
    return folders;
}

// The entry name a temporary name was made after; empty when `name` is no temporary name.
std::string_view entryNameIn(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(SUFFIX)) return {};
    std::string_view rest = name.substr(1, name.size() - 1 - SUFFIX.size());
    if (rest.size() < RANDOM_DIGITS + 2 || rest[rest.size() - RANDOM_DIGITS - 1] != '.') return {};
    const std::string_view digits = rest.substr(rest.size() - RANDOM_DIGITS);
    if (!std::ranges::all_of(digits,
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        return {};
    }
    return rest.substr(0, rest.size() - RANDOM_DIGITS - 1);
}

}  // namespace

std::vector<fs::path> FindRepairTemporaries(const fs::path& root,
                                            const manifest::Manifest& complete) {
    std::vector<fs::path> found;
    for (const auto& [folder, names] : namesByFolder(complete)) {
        auto path = folder.empty() ? core::Result<fs::path>(root) : files::JoinInside(root, folder);
        if (!path) continue;
        auto info = files::Lstat(*path);
        if (!info || !info->isDir()) continue;
        auto entries = files::ReadDir(*path);
        if (!entries) continue;
        for (const files::DirEntry& entry : *entries) {
            const std::string_view madeFor = entryNameIn(entry.name);
            if (!madeFor.empty() && names.contains(madeFor)) found.push_back(*path / entry.name);
        }
    }
    return found;
}

core::Result<std::size_t> RemoveRepairTemporaries(const fs::path& root,
                                                  const manifest::Manifest& complete) {
    const auto found = FindRepairTemporaries(root, complete);
    for (const fs::path& path : found) {
        log().info("Removing {}, left by a repair that was cut off", path.string());
        if (auto removed = files::Remove(path); !removed && !files::isNotExist(removed.error())) {
            return core::wrapped("removing what an earlier repair left: {}", removed.error());
        }
    }
    return found.size();
}

}  // namespace commands
