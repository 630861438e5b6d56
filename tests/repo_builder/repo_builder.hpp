#pragma once
// Builds signed test repositories in a folder: the metadata document with its signature, the
// repository key, and for every version its complete manifest, its dependency folder and the
// patch folders that lead to it, each manifest signed with the test repository key. Tests
// describe a repository as plain records and get a real tree that every fetcher can serve.
//
// The damage helpers turn a good tree into the broken ones that the failure tests need.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace repo_builder {

struct FileSpec {
    std::string path{};  // relative, "/" as separator
    std::string content{};
    bool directory = false;
    bool executable = false;  // the manifest entry carries the x flag
    // Not empty: a symbolic link with this text. `content` (and `executable`) are then those of
    // the file it leads to, which is how a manifest describes a link; with `directory` it is a
    // link to a folder, listed as a folder.
    std::string linkTarget{};
};

struct PatchSpec {
    std::string from{};  // "-1" for the full-install patch
    std::string to{};
    std::vector<FileSpec> files{};  // inside the patch folder
    std::string sizePacked{};       // empty: the sum of the file sizes
    std::string sizeUnpacked{};     // empty: the same sum
    // true: `files` is left empty and the folder holds a real patch archive "<from>_to_<to>.zip"
    // made from the two versions' files (see patch_archive.hpp).
    bool archive = false;
    // With `archive`: the same content as a folder archive, a folder "<from>_to_<to>.zip" in the
    // patch folder holding the operations file and the payloads as separate files.
    bool folderArchive = false;
};

struct DependencySpec {
    std::string path{};  // the dependency's folder inside the version's dependency folder
    std::string exePath{};
    std::vector<std::string> parameters{};
    std::vector<int> acceptedCodes{};
    std::vector<FileSpec> files{};  // relative to the dependency folder, i.e. under `path`
    std::string dependencySize{};   // empty: the sum of the file sizes
    bool hasExe = true;             // false: a dependency entry without "exe"
};

struct SubRepoSpec {
    std::string repositoryName{};
    std::vector<std::string> compatibleVersions{};
    std::string relativePath{};
};

struct VersionSpec {
    std::string name{};
    std::vector<FileSpec> files{};  // the complete version, listed in its complete manifest
    std::string exePath{};
    std::string completeSize{};  // empty: the sum of the file sizes
    std::vector<SubRepoSpec> subRepositories{};
    std::vector<DependencySpec> dependencies{};
};

struct RepoLayout {
    std::string name = "test";  // written into the manifests' Name header
    std::vector<VersionSpec> versions{};
    std::vector<PatchSpec> patches{};
    // The document's version order; absent: the versions in list order.
    std::optional<std::vector<std::string>> versionOrder{};
    // The document's lastUpdated, in seconds since 1970 (2020-04-02T10:00:00Z by default).
    std::int64_t lastUpdated = 1585821600;
    // The document's expires, in seconds since 1970; absent: the document carries none.
    std::optional<std::int64_t> expires{};
    // The document lists the size and hash of every manifest it refers to, as the publisher
    // writes it; false: a document of a publisher from before the list.
    bool listsManifests = true;
    // Every manifest names its version in a "Version" row; false: manifests from before the row.
    bool namesVersions = true;
    // The test key the repository is signed with: tests/fixtures/keys/<signingKey>.secret.asc.
    std::string signingKey = "repository";
    // The public key file published as _keys/public.gpg, from tests/fixtures/keys; empty:
    // <signingKey>.public.asc.
    std::string publishedKey{};
};

// Writes the repository tree of `repoSpec` under `root` (created when missing).
core::Status Build(const RepoLayout& repoSpec, const std::filesystem::path& root);

// A small repository: versions 1.0 and 1.1, a full-install patch to each, a patch 1.0 to 1.1,
// one dependency (with two installers) in 1.1 and exe paths.
RepoLayout SampleRepo();

// The example repository with real patches: versions 1.0 and 1.1, a full install of each, a delta
// patch from 1.0 to 1.1, and in 1.1 a dependency whose installer is a small shell script.
RepoLayout ExampleRepo();

// Damage helpers for failure tests, applied to a tree that Build wrote.
// Publishes a key that the root has not certified as _keys/public.gpg.
core::Status UseUncertifiedKey(const std::filesystem::path& root);
// Changes repository.json after it was signed (its signature stays as it was).
core::Status ChangeMetadataAfterSigning(const std::filesystem::path& root);
// Removes `relativeFile`.asc.
core::Status RemoveSignature(const std::filesystem::path& root, std::string_view relativeFile);
// Overwrites a file with other bytes of the same length, so only its hash gives it away.
core::Status TamperFile(const std::filesystem::path& root, std::string_view relativeFile);

}  // namespace repo_builder
