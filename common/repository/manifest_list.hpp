#pragma once
// The list of manifests a metadata document pins: for every folder the document refers to (each
// version's complete and dependency folders, each patch folder), the size and hash of the
// manifest it holds. A reader that meets another manifest under one of these paths knows it is
// not part of the document's snapshot, even when that manifest is validly signed.

#include <filesystem>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/integrity/reader.hpp"
#include "common/repository/metadata.hpp"

namespace repository {

// The repository paths of the manifests `metadata` refers to ("1.1/complete/manifest",
// "1.1/_dependencies/manifest", "1.1/1.0_to_1.1/manifest", ...).
std::vector<std::string> ManifestPathsOf(const Metadata& metadata);

// The size and hash of the bytes `reader` gives, as the document lists them.
core::Result<ManifestDigest> DigestOf(const integrity::Reader& reader);

// Replaces metadata.Manifests with the size and hash of each of those manifests found under
// `root`; a folder without a manifest is left out.
core::Status ListManifests(const std::filesystem::path& root, Metadata& metadata);

// The version a manifest's repository path belongs to: its first element.
std::string VersionOfRepositoryPath(std::string_view path);

}  // namespace repository
