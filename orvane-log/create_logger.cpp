/*
 * Picks the process-wide log output, a rotating file or standard output, and then sets one
 * module's level and hands back its logger. A null output stands for standard output throughout,
 * both for an empty path and for a folder that cannot be made.
 */
#include "orvane-log/create_logger.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "orvane-log/rotating_file.hpp"

namespace fs = std::filesystem;

namespace orvane_log {
namespace {

std::shared_ptr<Output> outputFor(const std::string& path) {
    if (path.empty()) return nullptr;
    fs::path file(path);
    fs::path folder = file.parent_path();
    // A bare name such as "app.log" has no parent folder, so there is nothing to create.
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder, ec)) {
            std::string line =
                "Failed to create " + folder.string() + " to store logs in, using Stdout\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            return nullptr;
        }
    }
    RotationSettings settings;
    settings.path = file;
    settings.maxSizeBytes = DefaultMaxLogSize;
    settings.maxBackups = DefaultMaxLogBackups;
    settings.maxAgeDays = DefaultMaxLogAgeDays;
    return std::make_shared<RotatingFile>(std::move(settings));
}

}  // namespace

const Logger& CreateLogger(std::string_view module, const std::string& path, Level level) {
    // The output must be set first: setOutput clears the levels, so the reverse order would lose
    // this one.
    setOutput(outputFor(path));
    setLevel(module, level);
    return get(module);
}

const Logger& CreateDefaultLogger(std::string_view module, const std::string& path,
                                  bool debugging) {
    if (debugging) return CreateLogger(module, "", Level::Debug);
    return CreateLogger(module, path, Level::Info);
}

}  // namespace orvane_log
