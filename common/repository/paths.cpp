/*
 * Builds relative repository paths by plain string joining. The patch folder and archive names
 * both derive from GetPatchName, so a change to its format reaches local paths and URL paths
 * alike. URL paths are joined with '/', local ones with PLATFORM_SEPARATOR.
 */
#include "common/repository/paths.hpp"

#include "common/core/path_text.hpp"

namespace repository {

std::string GetPatchName(std::string_view from, std::string_view to) {
    std::string name(from);
    name += "_to_";
    name += to;
    return name;
}

std::string GetPatchURLPath(std::string_view from, std::string_view to) {
    return core::JoinClean({to, GetPatchName(from, to)}, '/');
}

std::string GetPatchPath(std::string_view from, std::string_view to) {
    return core::JoinClean({to, GetPatchName(from, to)}, PLATFORM_SEPARATOR);
}

std::string GetArchiveName(std::string_view from, std::string_view to) {
    return GetPatchName(from, to) + ".zip";
}

std::string GetArchivePath(std::string_view from, std::string_view to) {
    // With '/' as separator, "1.0" to "1.1" gives 1.1/1.0_to_1.1/1.0_to_1.1.zip.
    return core::JoinClean({GetPatchPath(from, to), GetArchiveName(from, to)}, PLATFORM_SEPARATOR);
}

std::string GetCompleteURLPath(std::string_view version) {
    return core::JoinClean({version, "complete"}, '/');
}

std::string GetDependencyURLPath(std::string_view version) {
    return core::JoinClean({version, "_dependencies"}, '/');
}

std::string SignatureFor(std::string_view fileName) {
    std::string name(fileName);
    name += ".asc";
    return name;
}

std::string ManifestSignaturePath() {
    return SignatureFor("manifest");
}

}  // namespace repository
