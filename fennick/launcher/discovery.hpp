#pragma once
// Finding the launcher installations beside the bootstrapper and choosing the one to start.
//
// An installation directory is named "launcher-v2.<version>" (default branch) or
// "launcher-v2--<branch>--<version>", and is valid when its metadata folder holds a version file
// for one of the launcher's application names.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennick::launcher {

// One launcher installation.
struct Details {
    std::string Version;
    std::string BranchName;  // empty for the default branch
    std::filesystem::path Path;

    bool operator==(const Details&) const = default;
};

// Installations by branch name; the empty name is the default branch.
using Grouping = std::map<std::string, std::vector<Details>>;

// The installations of `dir` that hold a valid installation, in the order of their names.
std::vector<Details> GetAll(const std::filesystem::path& dir);

// Splits a directory name into branch and version; nullopt when the name is not an
// installation's. Of all possible splits the one with the shortest branch is taken.
std::optional<Details> matchDirName(std::string_view name);

// The details taken from the last element of `path`; empty details when it does not match.
Details createDetailsFromPath(const std::filesystem::path& path);

// True when `dir` holds a version file for one of the launcher's application names on `branch`.
bool verifyInstallation(const std::filesystem::path& dir, std::string_view branch);

// The branch named in the branch file beside the executable, or "" for the default branch.
std::string GetBranch();
// The same, for the branch file in `dir`.
std::string branchFromDir(const std::filesystem::path& dir);

Grouping GroupByBranchName(const std::vector<Details>& details);
Grouping SortGroupedDetails(const Grouping& grouping);

// Orders installations newest version first; equal versions keep their order.
struct byVersion {
    bool operator()(const Details& a, const Details& b) const;
};
void SortByVersion(std::vector<Details>& details);

// The installation to start: the newest of `branch`, else the newest of the default branch.
std::optional<Details> GetLatestVersion(const Grouping& sorted, std::string_view branch);

}  // namespace fennick::launcher
