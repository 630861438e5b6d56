#pragma once
// The paths a patch is about to create, looked at before anything in the target changes. A path
// the version adds may already hold something: a file the person put there, another application's
// file when a mistyped name points a new application at an existing installation, or a folder.
// Whatever the installed versions do not list and is not the very thing the version puts there
// would be overwritten, kept as if it were the version's, or deleted by a later uninstall, so the
// run stops first.

#include <filesystem>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"

namespace commands {

struct ConflictCheck {
    std::filesystem::path target;        // the installation's root
    std::string appName;                 // the application the run installs
    std::string version;                 // the version it puts in place
    const manifest::Manifest& complete;  // that version's complete manifest
    // The manifests of the versions whose files may already stand in the target (the installed
    // one, or both of an update that was cut off): what they list is the application's own.
    std::vector<manifest::Manifest> listed;
};

// Every entry of the complete manifest that no listed manifest has is a path the patch creates.
// One that holds something fails the check unless it is a folder where the version has a
// folder, or the version's own bytes that no other application in the target lists (a rerun, a
// copy made by hand). The error names the first paths, how many there are, and the other
// applications whose metadata lists them.
core::Status CheckConflicts(const ConflictCheck& check);

}  // namespace commands
