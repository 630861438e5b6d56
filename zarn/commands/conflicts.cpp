#include "zarn/commands/conflicts.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "common/core/parallel.hpp"
#include "common/files/files.hpp"
#include "common/repository/paths.hpp"
#include "zarn/commands/damage.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

// How many taken paths the error names before it gives only their number.
constexpr std::size_t NAMED_PATHS = 10;

// The entries the patch creates that already hold something, in manifest order. A folder where
// the version has a folder is no conflict: the patch only makes sure it is there.
core::Result<std::vector<const manifest::FileEntry*>> takenPaths(const ConflictCheck& check) {
    std::unordered_set<std::string_view> own;
    for (const manifest::Manifest& m : check.listed) {
        for (const manifest::FileEntry& entry : m.FileEntries) own.insert(entry.Path());
    }
    std::vector<const manifest::FileEntry*> taken;
    for (const manifest::FileEntry& entry : check.complete.FileEntries) {
        if (own.contains(entry.Path())) continue;
        auto path = files::JoinInside(check.target, entry.Path());
        if (!path) return std::unexpected(path.error());
        auto info = files::Lstat(*path);
        if (!info) {
            // A file where a folder on the way should be: that folder's own entry is the one
            // that is taken.
            if (files::isNotExist(info.error()) ||
                info.error().code() == std::errc::not_a_directory) {
                continue;
            }
            return std::unexpected(info.error());
        }
        if (entry.IsDir() && info->isDir()) continue;
        taken.push_back(&entry);
    }
    return taken;
}

// The other applications in the target whose installed version lists one of `paths`: path to
// application name. An application whose metadata cannot be read lists nothing.
std::map<std::string, std::string, std::less<>> otherOwners(
    const ConflictCheck& check, const std::vector<const manifest::FileEntry*>& paths) {
    const fs::path metadataFolder = check.target / repository::METADATA_FOLDER;
    std::vector<std::string> names;
    if (!check.appName.empty() && files::Lstat(metadataFolder / "version")) names.emplace_back();
    if (auto entries = files::ReadDir(metadataFolder)) {
        for (const files::DirEntry& entry : *entries) {
            if (entry.type != fs::file_type::directory || entry.name == check.appName) continue;
            if (files::Lstat(metadataFolder / entry.name / "version")) names.push_back(entry.name);
        }
    }
    std::ranges::sort(names);
    std::map<std::string, std::string, std::less<>> owners;
    for (const std::string& name : names) {
        auto other = zarn_repository::NewPlainRepository(name, check.target.string());
        auto listed = other.GetLocalManifest();
        if (!listed) continue;
        for (const manifest::FileEntry* entry : paths) {
            if (!owners.contains(entry->Path()) && listed->FindLastEntry(entry->Path())) {
                owners.emplace(std::string(entry->Path()), name);
            }
        }
    }
    return owners;
}

// The paths among `candidates` whose content is not the version's own. Only the permission bits
// differing still counts as the version's bytes: the run gives every file its mode.
core::Result<std::unordered_set<std::string>> notTheVersionsBytes(
    const ConflictCheck& check, const std::vector<const manifest::FileEntry*>& candidates) {
    manifest::Manifest standing;
    standing.HashAlgorithm = check.complete.HashAlgorithm;
    for (const manifest::FileEntry* entry : candidates) standing.AddFileEntry(*entry);
    auto differences = FindDamage(check.target, standing);
    if (!differences) return std::unexpected(differences.error());
    std::unordered_set<std::string> different;
    for (const Difference& d : *differences) {
        if (!d.modeOnly) different.insert(d.path);
    }
    return different;
}

std::string applicationName(std::string_view name) {
    return name.empty() ? std::string("the application without a name")
                        : fmt::format("application '{}'", name);
}

core::Error conflictError(const ConflictCheck& check, const std::vector<std::string>& conflicts,
                          const std::map<std::string, std::string, std::less<>>& owners) {
    const std::size_t named = std::min(conflicts.size(), NAMED_PATHS);
    std::string text = fmt::format(
        "cannot install {} of '{}' into {}: {} path{} it adds already hold{} something it did "
        "not put there: {}",
        check.version, check.appName, check.target.string(), conflicts.size(),
        conflicts.size() == 1 ? "" : "s", conflicts.size() == 1 ? "s" : "",
        fmt::join(conflicts.begin(), conflicts.begin() + static_cast<std::ptrdiff_t>(named), ", "));
    if (conflicts.size() > named) text += fmt::format(" and {} more", conflicts.size() - named);
    std::map<std::string, std::size_t> byOwner;
    for (const std::string& path : conflicts) {
        if (auto owner = owners.find(path); owner != owners.end()) ++byOwner[owner->second];
    }
    for (const auto& [owner, count] : byOwner) {
        text += fmt::format("; {} of them belong to {}", count, applicationName(owner));
    }
    text += "; nothing was changed";
    return core::Error(std::move(text));
}

}  // namespace

core::Status CheckConflicts(const ConflictCheck& check) {
    auto taken = takenPaths(check);
    if (!taken) return std::unexpected(taken.error());
    if (taken->empty()) return {};

    const auto owners = otherOwners(check, *taken);
    std::vector<const manifest::FileEntry*> unowned;
    for (const manifest::FileEntry* entry : *taken) {
        if (!owners.contains(entry->Path())) unowned.push_back(entry);
    }
    auto different = notTheVersionsBytes(check, unowned);
    if (!different) return std::unexpected(different.error());

    std::vector<std::string> conflicts;
    for (const manifest::FileEntry* entry : *taken) {
        const std::string path(entry->Path());
        if (owners.contains(path) || different->contains(path)) conflicts.push_back(path);
    }
    if (conflicts.empty()) return {};
    return std::unexpected(conflictError(check, conflicts, owners));
}

}  // namespace commands
