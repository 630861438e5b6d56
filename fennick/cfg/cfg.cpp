/*
 * Derives the debugging switch, the log path and the no-launcher text from environment variables
 * and build settings. IsDebugging and GetLogFilePath only read their variable and pass it to a
 * function that works on the value alone, so the rules can be tried without touching the
 * environment.
 */
#include "fennick/cfg/cfg.hpp"

#include <cstdlib>
#include <filesystem>

namespace fennick::cfg {
namespace {

// Keeps unset (nullopt) apart from empty. The view points into the environment's own storage, so
// use it before anything changes that variable.
std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

const std::string_view Version = FENNICK_VERSION;
const std::string_view SupportAddress = FENNICK_SUPPORT_ADDRESS;

bool isDebuggingValue(std::optional<std::string_view> value) {
    if (!value) return false;
    // The comparison is exact: "tRUE", "yes" or "1 " all count as false.
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (*value == yes) return true;
    }
    return false;
}

bool IsDebugging() {
    return isDebuggingValue(environment("BOOTSTRAPPER_DEBUG"));
}

// Joins the elements with the platform's separator, dropping empty ones, so that an unset
// LOCALAPPDATA yields a path relative to the working directory rather than one at the root.
std::string logFilePathFor(std::optional<std::string_view> localAppData) {
    std::filesystem::path path;
    if (localAppData && !localAppData->empty()) path = std::filesystem::path(*localAppData);
    path /= "Orvane Interactive";
    path /= "launcher-v2";
    path /= "logs";
    path /= "launcher-bootstrapper.log";
    // Normalises the text only, without looking at the disk, so the folders need not exist yet.
    return path.lexically_normal().string();
}

std::string GetLogFilePath() {
    return logFilePathFor(environment("LOCALAPPDATA"));
}

std::string NoLauncherMessage(std::string_view logFilePath) {
    std::string details = "Detailed logs can be found at:\n";
    details += logFilePath;
    details += "\n\n";
    std::string text =
        "Could not locate any valid installation of the Orvane Launcher. Please try again.\n\n";
    text += details;
    text += "If the error persists, please contact support at ";
    text += SupportAddress;
    return text;
}

}  // namespace fennick::cfg
