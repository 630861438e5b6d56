/*
 * Works out which manifests a metadata document refers to and pins each one by byte count and
 * SHA-256 hash. ListManifests takes the paths from ManifestPathsOf, opens those present under the
 * root, runs each through DigestOf and stores the results by repository path.
 */
#include "common/repository/manifest_list.hpp"

#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "common/integrity/hash.hpp"
#include "common/integrity/reader.hpp"
#include "common/repository/paths.hpp"

namespace repository {

std::vector<std::string> ManifestPathsOf(const Metadata& metadata) {
    std::vector<std::string> paths;
    for (const auto& [name, version] : metadata.Versions) {
        paths.push_back(GetCompleteURLPath(name) + "/manifest");
        paths.push_back(GetDependencyURLPath(name) + "/manifest");
        for (const auto& [source, patch] : version.Patches) {
            // The folder lies under the target version: the full install of "1.1", whose source is
            // "-1", gives "1.1/-1_to_1.1/manifest".
            paths.push_back(GetPatchURLPath(source, name) + "/manifest");
        }
    }
    return paths;
}

core::Result<ManifestDigest> DigestOf(const integrity::Reader& reader) {
    std::int64_t size = 0;
    // Counts the bytes as the hash pulls them, so size and hash come from one pass over the same
    // data.
    const integrity::Reader counted = [&](void* buffer, std::size_t length) {
        auto read = reader(buffer, length);
        if (read) size += static_cast<std::int64_t>(*read);
        return read;
    };
    TRY_ASSIGN(auto hash, integrity::GenerateHash(counted, integrity::HASH_SHA256));
    return ManifestDigest{std::to_string(size), std::move(hash)};
}

core::Status ListManifests(const std::filesystem::path& root, Metadata& metadata) {
    std::map<std::string, ManifestDigest> listed;
    for (const std::string& path : ManifestPathsOf(metadata)) {
        const std::filesystem::path file = root / std::filesystem::path(path);
        TRY_ASSIGN(auto exists, files::Exists(file));
        if (!exists) continue;
        TRY_ASSIGN(auto opened, files::Open(file));
        TRY_ASSIGN(auto digest, DigestOf(integrity::readerOf(opened)));
        listed[path] = std::move(digest);
    }
    // Assigned only after the whole loop, so an error on the way leaves the earlier list in place.
    metadata.Manifests = std::move(listed);
    return {};
}

std::string VersionOfRepositoryPath(std::string_view path) {
    // Without a "/", find gives npos and the whole text is returned.
    return std::string(path.substr(0, path.find('/')));
}

}  // namespace repository
