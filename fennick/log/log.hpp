#pragma once
// The bootstrapper's loggers: every module logs into the one file named by the settings (or to
// standard output when debugging).

#include <string_view>

#include "orvane-log/log.hpp"

namespace fennick::log {

// Makes the bootstrapper's log the process-wide output and sets `module` to INFO (DEBUG when
// debugging). A new output forgets the levels of modules set up before, so those log at every
// level.
const orvane_log::Logger& CreateLogger(std::string_view module);

}  // namespace fennick::log
