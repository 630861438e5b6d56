/*
 * Chooses the log destination and sets the level of the module "main". setupLogfile either resets
 * the output or installs one rotating file, which it also returns to the caller; configureLogger
 * has to follow it for its level to last.
 */
#include "zarn/zarn.console/log_setup.hpp"

#include "orvane-log/log.hpp"

namespace console {

core::Result<std::shared_ptr<orvane_log::RotatingFile>> setupLogfile(const std::string& logFilePath,
                                                                     int loggingMaxSizeMB,
                                                                     int loggingMaxRotationFiles,
                                                                     int loggingMaxAgeDays,
                                                                     bool loggingCompressRotation) {
    // A null file is still a successful result, so callers must test the pointer as well as the
    // status.
    if (logFilePath.empty()) {
        orvane_log::setOutput(nullptr);
        return std::shared_ptr<orvane_log::RotatingFile>();
    }
    orvane_log::RotationSettings settings;
    settings.path = logFilePath;
    // Widening before multiplying matters: 2048 MB is 2147483648 bytes, which overflows a 32-bit
    // int.
    settings.maxSizeBytes = static_cast<std::uint64_t>(loggingMaxSizeMB) * 1024 * 1024;
    settings.maxBackups = loggingMaxRotationFiles;
    settings.maxAgeDays = loggingMaxAgeDays;
    settings.compress = loggingCompressRotation;
    auto file = std::make_shared<orvane_log::RotatingFile>(std::move(settings));
    orvane_log::setOutput(file);
    return file;
}

core::Result<std::shared_ptr<orvane_log::RotatingFile>> setupLogfileWithDefaults(
    const std::string& logFilePath) {
    return setupLogfile(logFilePath, 10, 4, 0, false);
}

void configureLogger(bool quiet) {
    orvane_log::setLevel("main", quiet ? orvane_log::Level::Info : orvane_log::Level::Debug);
}

}  // namespace console
