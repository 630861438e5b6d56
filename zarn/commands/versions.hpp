#pragma once
// The read-only queries of a repository: the versions it offers, its tree with the
// sub-repositories of each version, and the executable path recorded for a version.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/error.hpp"
#include "common/progress/progress.hpp"
#include "zarn/options/options.hpp"
#include "zarn/repository/connector.hpp"

namespace commands {

struct RepoDescriptor;

// One version in a query result. SubRepos is absent in the versions list and present (possibly
// empty) in a repository tree.
struct VersionDescriptor {
    std::string Name;
    std::optional<std::vector<RepoDescriptor>> SubRepos;
};

// One repository in a tree.
struct RepoDescriptor {
    std::string Name;
    std::string RelativePath;                 // left out of the JSON form when empty
    std::vector<VersionDescriptor> Versions;  // left out of the JSON form when empty
};

// JSON forms: {"name", "subrepos"} with "subrepos" null when absent and [] when empty;
// {"name", "relativePath"?, "versions"?}.
nlohmann::ordered_json ToJson(const VersionDescriptor& version);
nlohmann::ordered_json ToJson(const RepoDescriptor& repo);
nlohmann::ordered_json ToJson(const std::vector<VersionDescriptor>& versions);
// The text the front ends print: four spaces of indentation per level.
std::string JsonText(const nlohmann::ordered_json& json);

using ConnectorMap = std::map<std::string, zarn_repository::RepositoryConnector>;

// The versions of the repository in its version order. Closes the queues of `given` before it
// returns.
core::Result<std::vector<VersionDescriptor>> GetVersions(options::VersionsOptions* options,
                                                         const std::string& authToken,
                                                         const progress::RunContext& given);

// The repository with its versions and, under each version, its sub-repositories with their
// compatible versions. A root whose metadata cannot be downloaded gives just its name. Closes
// the queues of `given` before it returns.
core::Result<RepoDescriptor> GetRepositoryTree(options::RepositoryTreeOptions* options,
                                               const std::string& authToken,
                                               const progress::RunContext& given);

// The same two queries in the shape of the front ends' operation slots: the result as JSON.
core::Result<nlohmann::ordered_json> GetVersionsJson(options::VersionsOptions* options,
                                                     const std::string& authToken,
                                                     const progress::RunContext& given);
core::Result<nlohmann::ordered_json> GetRepositoryTreeJson(options::RepositoryTreeOptions* options,
                                                           const std::string& authToken,
                                                           const progress::RunContext& given);

// Downloads the named repository's metadata and opens (without downloading) a connector for
// every sub-repository of its versions. A metadata download failure is no error: the map is
// then empty.
// The sub-repositories are reached the same way as `source`.
core::Result<ConnectorMap> recursiveLoadMetadata(const zarn_repository::RepositorySource& source,
                                                 const std::string& appName,
                                                 const std::string& targetDirectory,
                                                 const progress::RunContext& run);

// The descriptor of one repository of the map with the given versions.
core::Result<RepoDescriptor> recursiveGetDescriptors(
    const std::string& rootRepoName, const ConnectorMap& repos,
    const std::vector<std::string>& compatibleVersionNames, const std::string& relativePath);

// The executable path of the options' version, from the installed copy of the metadata.
core::Result<std::string> GetExePath(options::ExePathOptions* options);

}  // namespace commands
