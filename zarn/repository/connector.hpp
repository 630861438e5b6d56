#pragma once
// The local side of a repository connection: the metadata folder ".zarn" inside a target
// directory, with one application folder per application name that mirrors what was fetched
// from the repository and holds the version file of the installation.
//
//   T/.zarn/A/version              the installed version name, bytes as written, no line end
//   T/.zarn/A/repository.json(.asc), T/.zarn/A/_keys/public.gpg, T/.zarn/A/V/complete/manifest...

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace repository {

// The name of the metadata folder inside a target directory.
inline constexpr std::string_view METADATA_FOLDER = ".zarn";
// The version an installation that holds no version yet reports.
inline constexpr std::string_view NO_VERSION = "-1";

// Joins targetPath, ".zarn" and the parts, and cleans the result: empty parts are dropped,
// repeated separators collapse, "." and ".." are resolved, and a "/" inside a part stands for
// the platform separator. Touches no file.
std::string GetPath(std::string_view targetPath, std::initializer_list<std::string_view> parts);

// What an operation holds while it works with one repository for one application in one target
// directory. The remaining fields of the connector (the repository information, the fetcher and
// the signature verifier) come with the repository connector.
struct RepositoryConnector {
    std::string appName;     // may be empty: the application folder is then T/.zarn itself
    std::string targetPath;  // as the caller passed it; may be relative
    std::string Version;     // the version last read by ReadVersion; empty until then

    // The path below the application folder, absolute against the current directory. A single
    // empty part names the application folder itself.
    core::Result<std::string> GetAbsolutePath(std::initializer_list<std::string_view> parts) const;

    // The installed version: the version file's content byte for byte, or "-1" when there is no
    // version file. Stores the result in Version.
    core::Result<std::string> ReadVersion();
    // Replaces the version file's content with `version`. The application folder must exist.
    core::Status WriteVersion(std::string_view version) const;
};

// A connector for work on the local side only (installed version, executable path, uninstall);
// it must not be asked to download.
RepositoryConnector NewPlainRepository(std::string appName, std::string localPath);

}  // namespace repository
