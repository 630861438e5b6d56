#pragma once
// Adds a version to a repository: its complete manifest, its dependency folder with manifest,
// the full-install patch from "-1", and its record at the end of the version order.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/error.hpp"
#include "common/repository/metadata.hpp"
#include "publisher/make_patch.hpp"
#include "publisher/store.hpp"

namespace publisher {

struct DependencyInput {
    std::string path;              // its folder inside the version's "_dependencies" folder
    std::filesystem::path folder;  // where its files are now
    std::string exePath;           // the installer, relative to "_dependencies"
    std::vector<std::string> parameters{};
    nlohmann::json acceptedCodes = nlohmann::json::array();  // numbers, written as given
    nlohmann::json extra = nlohmann::json::object();  // further keys of the dependency record
};

struct VersionRequest {
    std::string version;
    std::filesystem::path folder;
    std::string exePath;
    std::vector<DependencyInput> dependencies{};
    std::vector<repository::SubRepository> subRepositories{};
    PatchForm form = PatchForm::Zip;
    std::filesystem::path xdelta{};
    unsigned workers = 0;
    std::uint64_t deltaMemory = DEFAULT_DELTA_MEMORY;
    // Direct patches from each of the last N versions of the order (0: the full install only).
    unsigned patchFromLast = 0;
    // Links out of the folder are replaced by copies of their targets instead of refused.
    bool followOutsideLinks = false;
    // An unlisted folder of the version's name (a withdrawn version's) may be published over.
    bool replace = false;
    // A version identical to the last one of the order is published anyway.
    bool allowIdentical = false;
};

// What AddVersion did.
enum class AddOutcome {
    Added,      // the version goes in place with the document (saved)
    Published,  // the version is published already with this content: nothing was written
};

// Reads a JSON array of dependencies: objects with "path", "folder" (relative to the file's
// own folder), "exePath", "parameters" and "acceptedCodes"; other keys are kept as they are.
core::Result<std::vector<DependencyInput>> ReadDependencies(const std::filesystem::path& file);
// Reads a JSON array of sub-repositories as the document writes them.
core::Result<std::vector<repository::SubRepository>> ReadSubRepositories(
    const std::filesystem::path& file);

// Refuses version names zarn refuses, and the names the repository layout reserves.
core::Status checkVersionName(std::string_view version);

// Publishes the version and saves the document. A version that is published already with the
// same content is left as it is; with other content, the first file that differs is named.
core::Result<AddOutcome> AddVersion(Store& store, const VersionRequest& request,
                                    const Progress& progress);

}  // namespace publisher
