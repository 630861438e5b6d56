/*
 * Turns repository metadata into plain descriptors, and those into JSON. Both the version list and
 * the tree open a progress scope, check the options, build a typed source from them and download
 * the root's metadata through a connector. The list then copies the version order, while the tree
 * first gathers connectors in a map keyed by repository name and afterwards walks that map, so
 * loading has to finish before the walk starts. A failed download is an error for the list but not
 * for the tree.
 */
#include "zarn/commands/versions.hpp"

#include "common/files/files.hpp"
#include "orvane-log/log.hpp"
#include "zarn/commands/progress_reporter.hpp"
#include "zarn/commands/repository_source.hpp"

namespace commands {

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

}  // namespace

nlohmann::ordered_json ToJson(const VersionDescriptor& version) {
    // The key is set to null up front, so it is present in either case and, as ordered_json keeps
    // insertion order, follows "name".
    nlohmann::ordered_json json = {{"name", version.Name}, {"subrepos", nullptr}};
    if (version.SubRepos) {
        // Needed for a present but empty list: push_back would turn null into an array only once
        // there is a child.
        json["subrepos"] = nlohmann::ordered_json::array();
        for (const RepoDescriptor& repo : *version.SubRepos)
            json["subrepos"].push_back(ToJson(repo));
    }
    return json;
}

nlohmann::ordered_json ToJson(const RepoDescriptor& repo) {
    nlohmann::ordered_json json = {{"name", repo.Name}};
    if (!repo.RelativePath.empty()) json["relativePath"] = repo.RelativePath;
    if (!repo.Versions.empty()) json["versions"] = ToJson(repo.Versions);
    return json;
}

// Starting from an explicit array makes an empty list print as [] and not as null.
nlohmann::ordered_json ToJson(const std::vector<VersionDescriptor>& versions) {
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
    for (const VersionDescriptor& version : versions) json.push_back(ToJson(version));
    return json;
}

std::string JsonText(const nlohmann::ordered_json& json) {
    return json.dump(4);
}

core::Result<std::vector<VersionDescriptor>> GetVersions(options::VersionsOptions* options,
                                                         const std::string& authToken,
                                                         const progress::RunContext& given) {
    // Created ahead of the null check so that the early returns, too, leave the queues of `given`
    // closed.
    ProgressScope scope(QUERY_STAGE_COUNT, given);
    if (options == nullptr) return core::fail("versions: no options given");

    auto source = repositorySourceOf(*options, authToken);
    if (!source) return std::unexpected(source.error());
    auto connector =
        zarn_repository::NewRepository(*source, options->AppName, options->TargetDirectory);
    if (!connector) return std::unexpected(connector.error());
    if (auto st = connector->DownloadMetadata(scope.run()); !st) {
        // Wrapped with its own failure kind, which lets a caller tell a failed download from a bad
        // option.
        return core::wrapped(core::Failure::DownloadingMetadata, "downloading repo metadata: {}",
                             st.error());
    }
    std::vector<VersionDescriptor> versions;
    for (const std::string& name : connector->Info().MetaData.VersionOrder) {
        versions.push_back(VersionDescriptor{name, std::nullopt});
    }
    sendStageDone(scope.stages());
    return versions;
}

core::Result<ConnectorMap> recursiveLoadMetadata(const zarn_repository::RepositorySource& source,
                                                 const std::string& appName,
                                                 const std::string& targetDirectory,
                                                 const progress::RunContext& run) {
    const std::string& repoName = source.location;
    log().debug("Recursive load metadata for {}", repoName);
    ConnectorMap repos;
    auto connector = zarn_repository::NewRepository(source, appName, targetDirectory);
    if (!connector) return std::unexpected(connector.error());
    if (auto st = connector->DownloadMetadata(run); !st) {
        log().warning("error downloading metadata, {}", st.error());
        return repos;
    }
    // The sub-repositories' connectors are opened, not downloaded. Their target directories
    // come from the signed metadata and must stay inside the target directory.
    std::vector<repository::SubRepository> subs;
    // The entries are copied out while the connector is still intact, since it is moved into the
    // map right after this loop. A sub-repository listed by two versions is collected twice, and
    // insert_or_assign below keeps one connector per name.
    for (const auto& [name, version] : connector->Info().MetaData.Versions) {
        subs.insert(subs.end(), version.SubRepositories.begin(), version.SubRepositories.end());
    }
    repos.insert_or_assign(repoName, std::move(*connector));
    for (const repository::SubRepository& sub : subs) {
        auto subTarget = files::JoinInside(targetDirectory, sub.RelativePath);
        // Unlike a failed download, a path that leaves the target directory fails the whole query.
        if (!subTarget) return std::unexpected(subTarget.error());
        // Copying the source keeps the type, backend and token; only the location differs.
        zarn_repository::RepositorySource subSource = source;
        subSource.location = sub.RepositoryName;
        auto subConnector = zarn_repository::NewRepository(subSource, appName, subTarget->string());
        if (!subConnector) return std::unexpected(subConnector.error());
        repos.insert_or_assign(sub.RepositoryName, std::move(*subConnector));
    }
    return repos;
}

// Looks the repository up by name and calls itself for the sub-repositories of each requested
// version. For a root version "2.0" that lists "assets" with compatible version "1.3", the inner
// call finds no "1.3" in the metadata of "assets" and still returns that version, with an empty
// sub-repository list, so the descent ends there.
core::Result<RepoDescriptor> recursiveGetDescriptors(
    const std::string& rootRepoName, const ConnectorMap& repos,
    const std::vector<std::string>& compatibleVersionNames, const std::string& relativePath) {
    log().debug("Recursive get descriptors for {}", rootRepoName);
    RepoDescriptor result{rootRepoName, "", {}};
    auto it = repos.find(rootRepoName);
    if (it == repos.end()) {
        log().debug("Repository name unknown: {}", rootRepoName);
        // Returned before the relative path is set, so the JSON form of an unknown repository
        // holds its name alone.
        return result;
    }
    const auto& versions = it->second.Info().MetaData.Versions;
    for (const std::string& name : compatibleVersionNames) {
        // A sub-repository's metadata was never loaded, so its versions are always unknown here
        // and have no sub-repositories of their own.
        auto found = versions.find(name);
        // Stands in for a version the metadata does not have. It is a named object because
        // `version` below is a reference, which binds to it or to the map's entry without a copy.
        const repository::Version empty;
        const repository::Version& version = found == versions.end() ? empty : found->second;
        std::vector<RepoDescriptor> children;
        for (const repository::SubRepository& sub : version.SubRepositories) {
            auto child = recursiveGetDescriptors(sub.RepositoryName, repos, sub.CompatibleVersions,
                                                 sub.RelativePath);
            if (!child) return child;
            children.push_back(std::move(*child));
        }
        // The list is moved in even when empty, which makes "subrepos" [] here, where GetVersions
        // yields null.
        result.Versions.push_back(VersionDescriptor{name, std::move(children)});
    }
    result.RelativePath = relativePath;
    return result;
}

core::Result<RepoDescriptor> GetRepositoryTree(options::RepositoryTreeOptions* options,
                                               const std::string& authToken,
                                               const progress::RunContext& given) {
    ProgressScope scope(QUERY_STAGE_COUNT, given);
    if (options == nullptr) return core::fail("repository tree: no options given");

    auto source = repositorySourceOf(*options, authToken);
    if (!source) return std::unexpected(source.error());
    auto repos =
        recursiveLoadMetadata(*source, options->AppName, options->TargetDirectory, scope.run());
    if (!repos) {
        log().debug("Error retrieving metadata: {}", repos.error());
        return std::unexpected(repos.error());
    }
    // Also reached when the download failed, because recursiveLoadMetadata then returns an empty
    // map and no error.
    scope.stages()->send(progress::StageProgress{progress::STAGE_DOWNLOAD_METADATA});

    std::vector<std::string> rootVersions;
    // The loader files the root under its source's location, which comes from this same option.
    // With an empty map the version names stay empty and the tree is just the root's name.
    if (auto it = repos->find(options->Repository); it != repos->end()) {
        rootVersions = it->second.Info().MetaData.VersionOrder;
    }
    // The root has no path relative to itself, and the empty string keeps "relativePath" out of
    // its JSON.
    auto tree = recursiveGetDescriptors(options->Repository, *repos, rootVersions, "");
    if (!tree) return tree;
    sendStageDone(scope.stages());
    return tree;
}

core::Result<nlohmann::ordered_json> GetVersionsJson(options::VersionsOptions* options,
                                                     const std::string& authToken,
                                                     const progress::RunContext& given) {
    // Null options are passed on as they are, since GetVersions rejects them after taking charge
    // of the queues.
    auto versions = GetVersions(options, authToken, given);
    if (!versions) return std::unexpected(versions.error());
    return ToJson(*versions);
}

core::Result<nlohmann::ordered_json> GetRepositoryTreeJson(options::RepositoryTreeOptions* options,
                                                           const std::string& authToken,
                                                           const progress::RunContext& given) {
    auto tree = GetRepositoryTree(options, authToken, given);
    if (!tree) return std::unexpected(tree.error());
    return ToJson(*tree);
}

// Needs neither a repository source nor a progress context, because the plain connector is built
// from the application name and target directory alone.
core::Result<std::string> GetExePath(options::ExePathOptions* options) {
    if (options == nullptr) return core::fail("exe path: no options given");
    auto connector =
        zarn_repository::NewPlainRepository(options->AppName, options->TargetDirectory);
    return connector.ReadExePath(options->TargetVersion);
}

}  // namespace commands
