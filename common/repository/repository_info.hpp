#pragma once
// The repository metadata document as a connector holds it: reading "repository.json" (a
// versioned wrapper around the metadata), writing it back in its fixed byte form, and checking
// the files of a downloaded folder against a manifest.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"
#include "common/repository/metadata.hpp"
#include "common/repository/paths.hpp"

namespace repository {

inline constexpr std::string_view REPOSITORY_FILE = "repository.json";
inline constexpr std::string_view REPOSITORY_FORMAT_VERSION = "0.3";
// The largest metadata document read or downloaded; real ones stay well under 1 MiB.
inline constexpr std::int64_t MAX_DOCUMENT_BYTES = 64 * 1024 * 1024;

struct RepositoryInfo {
    std::string Name;   // set for CDN repositories only
    Metadata MetaData;  // empty until a document has been parsed

    // Reads <absRootPath>/repository.json (at most MAX_DOCUMENT_BYTES). Only the first JSON
    // value of the file is read. On any failure MetaData keeps its previous content.
    core::Status ParseRepositoryInfo(const std::filesystem::path& absRootPath);
    // Writes <rootPath>/repository.json (permission 0600) from MetaData, followed by a line end.
    core::Status GenerateRepositoryInfo(const std::filesystem::path& rootPath) const;
    // "<Name>/_keys/public.gpg" with the platform separator.
    std::string KeyPath() const;
};

// Decodes the text of a whole document (first JSON value only) into its metadata, with the
// messages of ParseRepositoryInfo.
core::Result<Metadata> decodeRepositoryDocument(std::string_view text);
// The exact bytes GenerateRepositoryInfo writes.
core::Result<std::string> encodeRepositoryDocument(const Metadata& metadata);

// Checks every file (not directory) entry of `manifest` at <absRepoPath>/<patchPath>/<entry path>
// against its size and hash, in manifest order; the first failure is returned. Paths that would
// lead out of absRepoPath fail without touching the disk.
core::Status VerifyFileChecksums(const manifest::Manifest& manifest, std::string_view patchPath,
                                 const std::filesystem::path& absRepoPath);

}  // namespace repository
