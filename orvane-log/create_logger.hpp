#pragma once
// Setting up the process-wide log output for a program module in one call: standard output or
// a size-rotating file (1 MiB, two old files, thirty days), and the module's level.

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-log/log.hpp"

namespace orvane_log {

// How the rotating log file of CreateLogger is kept.
inline constexpr std::uint64_t DefaultMaxLogSize = 1024 * 1024;
inline constexpr int DefaultMaxLogBackups = 2;
inline constexpr int DefaultMaxLogAgeDays = 30;

// Makes `path` (standard output when empty) the one process-wide log output, which forgets
// every module level set before, then sets the level of `module` and returns its logger. When
// the folder of `path` cannot be created the log goes to standard output, after a line there
// that says so.
const Logger& CreateLogger(std::string_view module, const std::string& path, Level level);

// Debugging: DEBUG level on standard output; otherwise INFO level into the file at `path`.
const Logger& CreateDefaultLogger(std::string_view module, const std::string& path, bool debugging);

}  // namespace orvane_log
