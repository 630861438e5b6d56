#pragma once
// Starting the chosen launcher and removing installations that are no longer needed.

#include <span>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "fennick/launcher/discovery.hpp"

namespace fennick::launcher {

// Starts the launcher executable of `installation` with `arguments` (the bootstrapper's own,
// without the program name) and does not wait for it. The child inherits the environment and
// the working directory, gets no standard streams, and keeps running after the bootstrapper
// ends. No shell is involved, so no argument can change what is run.
core::Status Start(const Details& installation, std::span<const std::string> arguments);

// The installations to remove once `started` runs. Following a named branch removes that
// branch's installations from the third newest on; following the default branch removes the
// default branch's from the third newest on and every installation of a named branch.
std::vector<Details> GetVersionsToClean(const Grouping& sorted, const Details& started);

// Removes each installation directory with everything inside it, going on after a failure;
// returns the failures in the order they happened.
std::vector<core::Error> Clean(const std::vector<Details>& installations);

}  // namespace fennick::launcher
