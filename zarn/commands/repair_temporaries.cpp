#include "zarn/commands/repair_temporaries.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include <fmt/format.h>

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

// The folders that hold entries of the manifest ("" for the root): one listing each, however
// many entries it holds.
std::set<std::string_view> foldersOf(const manifest::Manifest& complete) {
    std::set<std::string_view> folders;
    for (const manifest::FileEntry& entry : complete.FileEntries) {
        const std::string_view path = entry.Path();
        const auto slash = path.rfind('/');
        folders.insert(slash == std::string_view::npos ? std::string_view()
                                                       : path.substr(0, slash));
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
    for (const std::string_view folder : foldersOf(complete)) {
        auto path = folder.empty() ? core::Result<fs::path>(root) : files::JoinInside(root, folder);
        if (!path) continue;
        auto info = files::Lstat(*path);
        if (!info || !info->isDir()) continue;
        auto entries = files::ReadDir(*path);
        if (!entries) continue;
        for (const files::DirEntry& entry : *entries) {
            const std::string_view madeFor = entryNameIn(entry.name);
            if (madeFor.empty()) continue;
            const std::string listed =
                folder.empty() ? std::string(madeFor) : fmt::format("{}/{}", folder, madeFor);
            if (complete.FindFileEntryByPath(listed)) found.push_back(*path / entry.name);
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
