#include "zarn/commands/leftovers.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/files/files.hpp"
#include "common/repository/metadata.hpp"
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

// The version the version file names; empty when there is none.
std::string installedVersion(const fs::path& appFolder) {
    constexpr std::uint64_t MAX_VERSION_BYTES = 4096;
    auto content = files::ReadFile(appFolder / "version", MAX_VERSION_BYTES);
    return content ? *content : std::string();
}

// Downloaded update patches into the installed version: that update is complete, so they only
// take room. A run whose update was in place and then failed to remove its patch leaves them.
void addDownloadedPatches(const fs::path& appFolder, std::vector<fs::path>& found) {
    const std::string version = installedVersion(appFolder);
    // Only a plain name: the version file is no place to learn a path from.
    if (version.empty() || version == repository::NO_VERSION || version == "." || version == ".." ||
        version.find_first_of("/\\") != std::string::npos) {
        return;
    }
    const fs::path versionFolder = appFolder / files::FromUtf8(version);
    auto entries = files::ReadDir(versionFolder);
    if (!entries) return;
    const std::string suffix = "_to_" + version;
    // The full-install patch of the installed version is what heal repairs from, and what a cut-
    // off heal kept of it the next one continues.
    const std::string fullInstall = std::string(repository::NO_VERSION) + suffix;
    for (const files::DirEntry& entry : *entries) {
        if (entry.type == fs::file_type::directory && entry.name.ends_with(suffix) &&
            entry.name.size() > suffix.size() && entry.name != fullInstall) {
            found.push_back(versionFolder / entry.name);
        }
    }
}

}  // namespace

std::vector<fs::path> FindLeftovers(const fs::path& appFolder) {
    std::vector<fs::path> found;
    addDownloadedPatches(appFolder, found);
    auto entries = files::ReadDir(appFolder);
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
        log().info("Removing {}, left by an earlier run", folder.string());
        if (auto removed = files::RemoveAll(folder); !removed) {
            return core::wrapped("removing what an earlier run left: {}", removed.error());
        }
    }
    return found.size();
}

}  // namespace commands
