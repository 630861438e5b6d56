#pragma once
// Removing one application's installation from a target directory.

#include "common/core/error.hpp"
#include "zarn/options/options.hpp"

namespace commands {

// A normal uninstall removes the files the installed version's manifest lists, the listed folders
// that became empty, the application's metadata folder, and then the metadata folder and the
// target directory when nothing else is left in them: several applications may share a target
// directory. An installation without a version (the version file missing or "-1", as a failed
// first install leaves it) has no files to remove: its application folder is removed alone. A
// clean uninstall removes the whole target directory once it holds the lock of every application
// installed there. An empty TargetDirectory is the current directory. Holds the installation's
// lock while it removes; options->Lock says how long to wait for it.
core::Status ExecuteUninstall(options::UninstallOptions* options);

}  // namespace commands
