/*
 * Names, locks and clears away the partial files that let a cut-off transfer go on, and checks
 * which bytes a server says it sends. The name from partialPathFor ties kept bytes to one size and
 * hash. openLockedPartial claims such a file, and removeStalePartials takes the same lock before
 * deleting, so it passes over files still being written. continuesAt and coversRange accept a
 * Content-Range value only if it names exactly the bytes wanted.
 */
#include "zarn/repository/resume.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fcntl.h>

#include <fmt/format.h>

#include "common/core/try.hpp"
#include "common/integrity/hash.hpp"
#include "orvane-log/log.hpp"
#include "zarn/repository/download.hpp"

namespace zarn_repository {

namespace fs = std::filesystem;

namespace {

bool isContentKey(std::string_view key) {
    const auto dash = key.find('-');
    if (dash == 0 || dash == std::string_view::npos) return false;
    std::string_view size = key.substr(0, dash);
    std::string_view hash = key.substr(dash + 1);
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    return std::all_of(size.begin(), size.end(), digit) && hash.size() == PARTIAL_HASH_DIGITS &&
           std::all_of(hash.begin(), hash.end(), hex);
}

// A non-negative decimal number that fills the whole text.
bool parseCount(std::string_view text, std::int64_t& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

}  // namespace

std::string partialPathFor(const std::string& destination, const ExpectedContent& content) {
    const std::string hex = integrity::HashHex(content.hash);
    // Fewer than 24 digits cannot fill the hash part of the name, so the empty path says there is
    // no partial file.
    if (hex.size() < PARTIAL_HASH_DIGITS) return {};
    fs::path path(destination);
    std::string name = fmt::format(".{}.{}-{}{}", path.filename().string(), content.size,
                                   hex.substr(0, PARTIAL_HASH_DIGITS), PARTIAL_SUFFIX);
    return (path.parent_path() / name).string();
}

core::Result<files::File> openLockedPartial(const std::string& path) {
    // Opened without O_TRUNC: the kept bytes must survive the open, and until the lock is taken
    // the file may belong to another download.
    auto file = files::OpenFile(path, O_RDWR | O_CREAT, 0666);
    if (!file) return file;
    TRY_ASSIGN(auto locked, tryLockExclusive(*file));
    if (!locked) {
        return core::fail("{} is being written by another download of the same file", path);
    }
    return file;
}

bool IsPartialFileName(std::string_view name) {
    return name.starts_with('.') && name.ends_with(PARTIAL_SUFFIX);
}

std::vector<std::string> partialNamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    auto entries = files::ReadDir(folder);
    if (!entries) return names;
    for (const files::DirEntry& entry : *entries) {
        if (IsPartialFileName(entry.name)) names.push_back(entry.name);
    }
    return names;
}

void removeStalePartials(const fs::path& folder, const std::vector<std::string>& names,
                         std::string_view fileName, std::string_view keep) {
    const std::string prefix = fmt::format(".{}.", fileName);
    for (const std::string& name : names) {
        if (name == keep || !name.starts_with(prefix)) continue;
        std::string_view key(name);
        key.remove_prefix(prefix.size());
        key.remove_suffix(PARTIAL_SUFFIX.size());
        // For fileName a, the prefix .a. also fits .a.b.5-HASH24.partial, which belongs to a.b.
        // Its key b.5-HASH24 has a size that is not all digits, so that file stays.
        if (!isContentKey(key)) continue;
        const fs::path path = folder / name;
        // Without O_CREAT, so a file already gone is not made again.
        auto file = files::OpenFile(path, O_RDWR, 0);
        if (!file) continue;
        auto locked = tryLockExclusive(*file);
        // A failed lock call and a lock held elsewhere both leave the file in place. A lock taken
        // here is held until after the removal.
        if (!locked || !*locked) continue;
        if (files::Remove(path)) {
            orvane_log::get("httpfetcher")
                .info("Removed {}, kept for content replaced since", path.string());
        }
    }
}

bool continuesAt(std::string_view contentRange, std::int64_t offset, std::int64_t size) {
    // Content-Range counts from 0 and includes its last byte: a file of 1000 bytes resumed at 400
    // needs bytes 400-999/1000.
    return coversRange(contentRange, offset, size - 1, size);
}

bool coversRange(std::string_view contentRange, std::int64_t firstWanted, std::int64_t lastWanted,
                 std::int64_t size) {
    constexpr std::string_view unit = "bytes ";
    if (contentRange.size() < unit.size()) return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(contentRange[i])) != unit[i]) return false;
    }
    std::string_view rest = contentRange.substr(unit.size());
    const auto dash = rest.find('-');
    const auto slash = rest.find('/');
    // A slash before the dash would make the length slash - dash - 1 below wrap around.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return false;
    }
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t total = 0;
    // parseCount refuses empty and non-numeric parts, so an unknown total, written as *, does not
    // match.
    return parseCount(rest.substr(0, dash), first) &&
           parseCount(rest.substr(dash + 1, slash - dash - 1), last) &&
           parseCount(rest.substr(slash + 1), total) && first == firstWanted &&
           last == lastWanted && total == size;
}

}  // namespace zarn_repository
