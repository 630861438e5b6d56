#pragma once
// Where the log of zarn goes and how much of it is written.

#include <memory>
#include <string>

#include "common/core/error.hpp"
#include "orvane-log/rotating_file.hpp"

namespace console {

// With a non-empty path, makes a size-rotating log file the only log destination; with an empty
// path, standard output. Returns the rotating file (null for standard output); this step does not
// fail. Compression of old files is not supported: they always stay as they are.
core::Result<std::shared_ptr<orvane_log::RotatingFile>> setupLogfile(const std::string& logFilePath,
                                                                     int loggingMaxSizeMB,
                                                                     int loggingMaxRotationFiles,
                                                                     int loggingMaxAgeDays,
                                                                     bool loggingCompressRotation);

// setupLogfile with 10 MB a file, 4 old files, no age limit and no compression.
core::Result<std::shared_ptr<orvane_log::RotatingFile>> setupLogfileWithDefaults(
    const std::string& logFilePath);

// Sets the level of the console's own module "main": INFO when quiet, else DEBUG. Every other
// module keeps no level of its own and so logs at every level. Call after setupLogfile, which
// forgets the levels set before it.
void configureLogger(bool quiet);

}  // namespace console
