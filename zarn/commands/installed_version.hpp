#pragma once
// The query behind the verb installed-version.

#include <string>

#include "common/core/error.hpp"
#include "zarn/options/options.hpp"

namespace commands {

// The version installed for the options' application in their target directory: the version
// file's content as it stands, or "-1" when the application has no installation there.
core::Result<std::string> InstalledVersion(options::InstalledVersionOptions* opts);

}  // namespace commands
