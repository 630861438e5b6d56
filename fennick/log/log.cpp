/*
 * Ties the logging library's default set-up to the bootstrapper's settings, asking for them at
 * each call.
 */
#include "fennick/log/log.hpp"

#include "fennick/cfg/cfg.hpp"
#include "orvane-log/create_logger.hpp"

namespace fennick::log {

const orvane_log::Logger& CreateLogger(std::string_view module) {
    return orvane_log::CreateDefaultLogger(module, cfg::GetLogFilePath(), cfg::IsDebugging());
}

}  // namespace fennick::log
