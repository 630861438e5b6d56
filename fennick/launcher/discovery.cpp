/*
 * Turns the directory names beside the bootstrapper into a choice of installation. GetAll lists a
 * directory, splits each matching name into branch and version, and keeps those whose version file
 * is found. Its result is then grouped by branch and each group sorted newest first;
 * GetLatestVersion takes the front of a group, so it must be given the sorted grouping. The branch
 * to look for comes from a small text file, and failing to read it means the default branch.
 * Failures here are logged and turned into empty results instead of being returned as errors.
 */
#include "fennick/launcher/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <system_error>

#include "fennick/cfg/cfg.hpp"
#include "fennick/fsutils/fsutils.hpp"
#include "fennick/launcher/version.hpp"
#include "orvane-log/log.hpp"

namespace fs = std::filesystem;

namespace fennick::launcher {
namespace {

const orvane_log::Logger& logger() {
    return orvane_log::get("launcher");
}

// The whole name must match; the lazy branch group makes the first (shortest) branch win.
const std::regex& versionRegexp() {
    // Compiled once, on the first call. The version needs at least two characters and must start
    // with a letter or digit, so "launcher-v2.7" is refused. "launcher-v2--a--b--1.0" gives branch
    // "a" and version "b--1.0", while "launcher-v2--a---1.0" gives branch "a-", because a version
    // cannot start with "-".
    static const std::regex pattern(
        R"(^launcher-v2(?:--([a-zA-Z0-9._-]+?)--|\.)([a-zA-Z0-9][a-zA-Z0-9._-]+)$)");
    return pattern;
}

// The sorted names of a directory's entries, with whether each one is a directory.
struct Entry {
    std::string name;
    bool directory = false;
};

std::vector<Entry> listDirectory(const fs::path& dir, std::error_code& ec) {
    std::vector<Entry> entries;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // An entry whose type cannot be read counts as no directory and does not stop the listing,
        // hence the separate error code.
        std::error_code typeError;
        entries.push_back({it->path().filename().string(), it->is_directory(typeError)});
    }
    // An error midway drops the names read so far, so callers never see a partial list.
    if (ec) return {};
    // Directory iteration has no defined order. Sorting by name makes the later choice between
    // equal versions repeatable; it is text order, with "2.10" before "2.9", not version order.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace

std::optional<Details> matchDirName(std::string_view name) {
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(name.begin(), name.end(), match, versionRegexp())) return std::nullopt;
    // The branch group takes no part in a match of the "." form, which gives the empty default
    // branch. str() copies, so the result does not depend on `name` staying alive.
    return Details{match[2].str(), match[1].matched ? match[1].str() : std::string(), {}};
}

Details createDetailsFromPath(const fs::path& path) {
    std::optional<Details> details = matchDirName(path.filename().string());
    if (!details) return {};
    details->Path = path;
    logger().debug("Extracted version name `{}` and branch `{}` from path: `{}`", details->Version,
                   details->BranchName, path.string());
    return *details;
}

bool verifyInstallation(const fs::path& dir, std::string_view branch) {
    // One application name with a version file is enough. For branch "beta" each name gets the
    // suffix "-beta"; for the default branch it is used as it stands.
    for (std::string_view name : cfg::ZarnLauncherAppNames) {
        std::string appName(name);
        if (!branch.empty()) {
            appName += "-";
            appName += branch;
        }
        fs::path versionFile = dir / cfg::ZarnDir / appName / cfg::ZarnVersionMetadataFile;
        logger().debug("Checking whether {} exists", versionFile.string());
        if (fsutils::Exists(versionFile)) {
            logger().debug("Found valid installation under {}", versionFile.string());
            return true;
        }
    }
    logger().debug("Could not find valid installation");
    return false;
}

std::vector<Details> GetAll(const fs::path& dir) {
    std::error_code ec;
    std::vector<Entry> entries = listDirectory(dir, ec);
    if (ec) {
        logger().warning("Couldn't load directory containing launcher: {}", dir.string());
        return {};
    }
    logger().debug(
        "Found {} directories/files, checking whether they're valid launcher installations",
        entries.size());
    std::vector<Details> found;
    for (const Entry& entry : entries) {
        if (!entry.directory) {
            logger().debug("Skipping file: {}", entry.name);
            continue;
        }
        logger().debug("Checking {}", entry.name);
        fs::path path = dir / entry.name;
        // Names are checked first because createDetailsFromPath answers a mismatch with empty
        // details, which would look like the default branch.
        if (!matchDirName(entry.name)) {
            logger().debug("{} has invalid dirname ({})", entry.name, false);
            continue;
        }
        Details details = createDetailsFromPath(path);
        if (verifyInstallation(path, details.BranchName)) {
            found.push_back(std::move(details));
        } else {
            logger().debug("{} does not have valid installation ({})", entry.name, false);
        }
    }
    return found;
}

namespace {

// The whole content of a file, or the platform's error.
std::optional<std::string> readWhole(const fs::path& file, std::error_code& ec) {
    errno = 0;
    std::FILE* in = std::fopen(file.string().c_str(), "rb");
    if (in == nullptr) {
        ec = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    bool failed = std::ferror(in) != 0;
    // Saved before fclose, which may change errno.
    int error = errno;
    std::fclose(in);
    if (failed) {
        // EIO stands in when the failed read left no error number, since a zero code would mean
        // success.
        ec = std::error_code(error != 0 ? error : EIO, std::generic_category());
        return std::nullopt;
    }
    return text;
}

}  // namespace

// Only blanks, line feeds and tabs are trimmed; a carriage return stays part of the branch.
std::string branchFromDir(const fs::path& dir) {
    fs::path file = dir / cfg::BranchFileName;
    std::error_code ec;
    std::optional<std::string> text = readWhole(file, ec);
    if (!text) {
        // A missing file is the ordinary case of following the default branch, so it is not logged
        // as an error.
        if (ec == std::errc::no_such_file_or_directory) {
            logger().info("Branch file `{}` does not exist", file.string());
        } else {
            logger().error("Unable to read `{}`:\n{}", file.string(), ec.message());
        }
        return "";
    }
    constexpr std::string_view trimmed = " \n\t";
    std::size_t first = text->find_first_not_of(trimmed);
    if (first == std::string::npos) return "";
    std::size_t last = text->find_last_not_of(trimmed);
    // " beta\n" has first 1 and last 4, so four characters, "beta", remain. Blanks inside the text
    // are kept.
    return text->substr(first, last - first + 1);
}

std::string GetBranch() {
    core::Result<fs::path> dir = fsutils::Current();
    if (!dir) {
        logger().error("Unable to get current dir path:\n{}", dir.error());
        return "";
    }
    return branchFromDir(*dir);
}

Grouping GroupByBranchName(const std::vector<Details>& details) {
    Grouping grouping;
    // A group is created by its first member, so no group is empty, and members keep the order of
    // `details`.
    for (const Details& d : details) grouping[d.BranchName].push_back(d);
    return grouping;
}

bool byVersion::operator()(const Details& a, const Details& b) const {
    // Equal versions must give false both ways round, as the sort requires a strict ordering;
    // hence > and not >=.
    return CompareVersions(a.Version, b.Version) > 0;
}

// A stable sort keeps installations of equal versions in the order they were listed.
void SortByVersion(std::vector<Details>& details) {
    std::stable_sort(details.begin(), details.end(), byVersion{});
}

Grouping SortGroupedDetails(const Grouping& grouping) {
    Grouping sorted = grouping;
    for (auto& [branch, group] : sorted) SortByVersion(group);
    return sorted;
}

std::optional<Details> GetLatestVersion(const Grouping& sorted, std::string_view branch) {
    auto newest = [&](std::string_view name) -> std::optional<Details> {
        auto it = sorted.find(std::string(name));
        if (it == sorted.end() || it->second.empty()) return std::nullopt;
        return it->second.front();
    };
    // A version of the default branch never competes with the requested one, even if it is newer;
    // it is used only when that branch has no installation. An empty `branch` already means the
    // default, so there is nothing left to try.
    if (auto chosen = newest(branch)) return chosen;
    if (!branch.empty()) return newest("");
    return std::nullopt;
}

}  // namespace fennick::launcher
