#include "zarn/commands/damage.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/core/parallel.hpp"
#include "common/files/files.hpp"
#include "common/files/modes.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

// The text Manifest::VerifyFile reports when only the flags differ.
bool onlyFlagsDiffer(const core::Error& err) {
    return err.message().find("has mismatching file flags") != std::string::npos;
}

#ifndef _WIN32
// The execute bit, which VerifyFile leaves out because not every platform has it.
core::Result<std::optional<Difference>> executeBitDiffers(const fs::path& path,
                                                          const manifest::FileEntry& entry) {
    auto info = files::Stat(path);
    if (!info) return std::unexpected(info.error());
    if (!info->isRegular()) return std::optional<Difference>();
    const bool wanted = entry.hasFlag(manifest::FileFlag::EXECUTE);
    const bool present = (info->mode & fs::perms::owner_exec) != fs::perms::none;
    if (wanted == present) return std::optional<Difference>();
    return std::optional<Difference>(Difference{
        std::string(entry.Path()),
        fmt::format("Local file `{}` has mismatching file flags: expected `{}`, execute bit {}",
                    entry.Path(), manifest::getStringifiedFlags(entry),
                    present ? "set" : "not set"),
        true});
}
#endif

}  // namespace

// The entries are checked on one thread per core, since hashing is what a check of a large
// installation spends its time on. Each difference is recorded with its entry's index and the list
// is put back in manifest order at the end, so the report does not depend on the threads. A
// failure that stops the whole check is the one of the earliest entry, as a single thread would
// have met it first.
core::Result<std::vector<Difference>> FindDamage(const fs::path& root,
                                                 const manifest::Manifest& complete,
                                                 unsigned workers, const EntryChecked& checked) {
    const auto& entries = complete.FileEntries;

    std::mutex mutex;
    std::vector<std::pair<std::size_t, Difference>> found;
    std::optional<std::pair<std::size_t, core::Error>> failure;
    auto record = [&](std::size_t index, Difference difference) {
        std::lock_guard lock(mutex);
        found.emplace_back(index, std::move(difference));
    };
    auto fail = [&](std::size_t index, core::Error error) {
        std::lock_guard lock(mutex);
        if (!failure || index < failure->first) failure.emplace(index, std::move(error));
        return false;
    };
    auto check = [&](std::size_t index) {
        const manifest::FileEntry& entry = entries[index];
        try {
            auto path = files::JoinInside(root, entry.Path());
            if (!path) return fail(index, path.error());
            if (auto checked = complete.VerifyFile(root, entry.Path()); !checked) {
                record(index, {std::string(entry.Path()), checked.error().message(),
                               onlyFlagsDiffer(checked.error())});
                return true;
            }
#ifndef _WIN32
            if (entry.IsDir()) return true;
            auto execute = executeBitDiffers(*path, entry);
            if (!execute) return fail(index, execute.error());
            if (*execute) record(index, std::move(**execute));
#endif
        } catch (const std::exception& err) {
            return fail(index, core::errorf("checking {}: {}", entry.Path(), err.what()));
        }
        return true;
    };
    core::ParallelFor(entries.size(), workers, [&](std::size_t index) {
        const bool goOn = check(index);
        if (checked) checked(entries[index]);
        return goOn;
    });
    if (failure) return std::unexpected(std::move(failure->second));

    std::ranges::sort(found, {}, &std::pair<std::size_t, Difference>::first);
    std::vector<Difference> differences;
    differences.reserve(found.size());
    for (auto& [index, difference] : found) differences.push_back(std::move(difference));
    return differences;
}

}  // namespace commands
