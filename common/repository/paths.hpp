#pragma once
// How the folders and files of a repository are named. Version names go into these paths as the
// document writes them; the metadata reader refuses names that are not a single path element.
// Results are relative: place them under a folder with files::JoinInside.

#include <string>
#include <string_view>

namespace repository {

// The metadata folder inside every target directory: the version file, the verified metadata and
// the downloads of each application installed there.
inline constexpr std::string_view METADATA_FOLDER = ".zarn";

// "<from>_to_<to>"
std::string GetPatchName(std::string_view from, std::string_view to);
// "<to>/<from>_to_<to>" with "/" (a repository path)
std::string GetPatchURLPath(std::string_view from, std::string_view to);
// The same two elements with the platform separator (a local path)
std::string GetPatchPath(std::string_view from, std::string_view to);
// "<from>_to_<to>.zip": the patch's archive (a zip file or a folder) inside the patch folder
std::string GetArchiveName(std::string_view from, std::string_view to);
// GetPatchPath, then GetArchiveName, with the platform separator
std::string GetArchivePath(std::string_view from, std::string_view to);
// "<version>/complete"
std::string GetCompleteURLPath(std::string_view version);
// "<version>/_dependencies"
std::string GetDependencyURLPath(std::string_view version);
// "<name>.asc"
std::string SignatureFor(std::string_view fileName);
// "manifest.asc"
std::string ManifestSignaturePath();

#ifdef _WIN32
inline constexpr char PLATFORM_SEPARATOR = '\\';
#else
inline constexpr char PLATFORM_SEPARATOR = '/';
#endif

}  // namespace repository
