#pragma once
// The records of the repository metadata document ("repository.json"): the versions a repository
// offers, their order, and per version its patches, dependencies and sub-repositories. Sizes are
// kept as the decimal texts the document holds; SizeFromText converts them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/error.hpp"
#include "common/repository/date_time.hpp"

namespace repository {

// The version name that stands for no version: the source of a version's full-install patch, and
// what an installation that holds no version yet reports as its version.
inline constexpr std::string_view NO_VERSION = "-1";

struct Patch {
    DateTime Timestamp;
    std::string SizePacked;    // bytes to download
    std::string SizeUnpacked;  // bytes once unpacked
    bool operator==(const Patch&) const = default;
};

struct SubRepository {
    std::string RepositoryName;
    std::vector<std::string> CompatibleVersions;
    std::string RelativePath;  // relative to the installation; place it with files::JoinInside
    bool operator==(const SubRepository&) const = default;
};

// A dependency as the document holds it, every key kept (also the ones this program does not
// know), so that reading and writing a document loses nothing. Only "exe" is read.
using Dependency = std::map<std::string, nlohmann::json>;

// The value of a dependency's "exe" key.
struct DependencyExeInfo {
    std::string DependencySize;
    std::string Path;     // folder inside the version's "_dependencies" folder; also its identity
    std::string ExePath;  // installer, relative to the "_dependencies" folder
    std::vector<std::string> Parameters;
    std::vector<double> AcceptedCodes;  // any JSON number; compared cut toward zero
    bool operator==(const DependencyExeInfo&) const = default;
};

struct Version {
    std::string CompleteSize;
    std::string ExePath;
    std::vector<SubRepository> SubRepositories;
    std::vector<Dependency> Dependencies;
    std::map<std::string, Patch> Patches;  // by source version; "-1" is the full install
    bool operator==(const Version&) const = default;
};

// What the document says one manifest holds: its size in bytes (decimal text, as every size of
// the document) and its hash text.
struct ManifestDigest {
    std::string Size;
    std::string Hash;
    bool operator==(const ManifestDigest&) const = default;
};

struct Metadata {
    DateTime LastUpdated;
    // After this instant the document is no longer accepted from a repository; absent: never.
    std::optional<DateTime> Expires;
    std::map<std::string, Version> Versions;
    std::vector<std::string> VersionOrder;  // oldest to newest
    // Every manifest the document refers to, by its repository path ("1.1/complete/manifest"),
    // so that one signed document pins one set of manifests: a validly signed manifest of
    // another build or product served under that path is refused. Empty in documents that
    // predate the list; readers that do not know the key pass over it.
    std::map<std::string, ManifestDigest> Manifests;
    bool operator==(const Metadata&) const = default;
};

// The decimal text of a size as a number; 0 when it does not convert (the documents' rule).
std::int64_t SizeFromText(std::string_view text);
// The same, but tells a text that does not convert apart from a real 0.
std::optional<std::int64_t> TrySizeFromText(std::string_view text);

// Decodes a JSON value as the "exe" record of a dependency; wrong types are an error.
core::Result<DependencyExeInfo> DecodeDependencyExeInfo(const nlohmann::json& value);
// The "exe" record of a dependency: std::nullopt when the dependency has no "exe" key (it is then
// no installer dependency), an error when the value does not decode.
core::Result<std::optional<DependencyExeInfo>> ExeInfoOf(const Dependency& dependency);

// Decodes the value of the document's "content" key. Keys the records do not define are ignored;
// null or a missing key gives an empty list or map; a value of the wrong JSON type is an error.
// Version names must be usable as a single folder name on every platform, since folders of the
// repository and of an installation are named after them: not empty, ".", ".." or "-1" (which
// only a patch source may be), without "/", "\", control characters or any of :<>"|?*, not
// ending in a dot or space, and not a Windows device name such as "con" or "nul.txt". The error
// names the refused name.
core::Result<Metadata> DecodeMetadata(const nlohmann::json& content);

// The compact JSON text of the metadata in the document's byte form: record keys in a fixed
// order, map keys in ascending byte order, empty lists and maps as null, and <, >, & (and the
// line separators U+2028, U+2029) escaped as \u003c, \u003e, \u0026, \u2028, \u2029.
core::Result<std::string> EncodeMetadata(const Metadata& metadata);

// Applies the escapes above to compact JSON text.
std::string escapeHtmlInJson(std::string_view json);

}  // namespace repository
