#pragma once
// The patch operation: brings an application in a target directory from the installed version
// (or from nothing) to a requested version, or to the newest one.

#include <string>

#include "common/core/error.hpp"
#include "common/progress/progress.hpp"
#include "zarn/options/options.hpp"

namespace commands {

// Downloads and checks the repository metadata, installs the dependencies the target version
// adds, downloads the patch, applies it and records the new version. Falls back to a full
// reinstall through the patch from "-1" when there is no direct patch or the installed version
// is no longer listed. With a SourceDirectory other than the TargetDirectory the patch is applied
// from the source into a new target. `options` may receive its SourceDirectory.
//
// `given.Cancel` (a default token: never cancelled) is checked between the steps and handed to
// the downloads and the dependency installation, which then end with core::ErrCancelled(); while
// the patch is being applied a cancellation ends with a cleanup error instead. Closes the queues
// of `given` before it returns.
core::Status ExecutePatch(options::PatchOptions* options, const std::string& authToken,
                          const progress::RunContext& given = {});

}  // namespace commands
