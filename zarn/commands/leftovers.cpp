/*
 * Finds and deletes abandoned working folders, recognised by name and by the absence of a
 * "complete" entry. RemoveLeftovers deletes exactly what FindLeftovers lists, so it must run under
 * the installation's lock, or it could delete a folder another run is using.
 */
#include "zarn/commands/leftovers.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/files/files.hpp"
#include "orvane-log/log.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// "<prefix><digits>" for one of the working folders' prefixes.
bool isWorkingFolderName(std::string_view name) {
    static constexpr std::string_view prefixes[] = {"t", "TempPatch",
                                                    zarn_repository::METADATA_STAGING_PREFIX};
    for (std::string_view prefix : prefixes) {
        // The size test rejects a bare prefix, whose empty rest would pass all_of. So "t12"
        // matches, while "t" and "t12a" do not.
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        const std::string_view rest = name.substr(prefix.size());
        if (std::ranges::all_of(
                rest, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<fs::path> FindLeftovers(const fs::path& appFolder) {
    std::vector<fs::path> found;
    auto entries = files::ReadDir(appFolder);
    // An application folder that cannot be listed, missing or unreadable, counts as having no
    // leftovers.
    if (!entries) return found;
    for (const files::DirEntry& entry : *entries) {
        if (entry.type != fs::file_type::directory || !isWorkingFolderName(entry.name)) continue;
        const fs::path folder = appFolder / entry.name;
        if (files::Lstat(folder / "complete")) continue;  // a version named like one
        found.push_back(folder);
    }
    return found;
}

core::Result<std::size_t> RemoveLeftovers(const fs::path& appFolder) {
    const auto found = FindLeftovers(appFolder);
    for (const fs::path& folder : found) {
        log().info("Removing {}, left by a run that was cut off", folder.string());
        // The first failure ends the removal, with the folders before it already gone and no count
        // returned.
        if (auto removed = files::RemoveAll(folder); !removed) {
            return core::wrapped("removing what an earlier run left: {}", removed.error());
        }
    }
    return found.size();
}

}  // namespace commands
