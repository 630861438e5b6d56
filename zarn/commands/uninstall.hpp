#pragma once
// Removing one application's installation from a target directory.

#include "common/core/error.hpp"
#include "zarn/options/options.hpp"

namespace commands {

// A normal uninstall removes the files the installed version's manifest lists, the listed folders
// that became empty, the application's metadata folder, and then the metadata folder and the
// target directory when nothing else is left in them: several applications may share a target
// directory. A clean uninstall removes the whole target directory. An empty TargetDirectory is
// the current directory.
core::Status ExecuteUninstall(options::UninstallOptions* options);

}  // namespace commands
