/*
 * Picks the xdelta3 path for a daemon command: the configured one when the command names nothing
 * or names the same file, otherwise an error. The command's own spelling is never returned.
 */
#include "zarn/daemon/xdelta_path.hpp"

#include <filesystem>
#include <system_error>

#include "common/xdelta/xdelta.hpp"

namespace zarn_daemon {

namespace {

namespace fs = std::filesystem;

// The program a path option names: a folder's xdelta3, else the path itself.
fs::path programOf(const std::string& path) {
    std::error_code ec;
    fs::path program = path;
    if (fs::is_directory(program, ec)) program /= xdelta::XDELTA_EXECUTABLE;
    return program;
}

}  // namespace

core::Result<std::string> AllowedXDeltaPath(const std::string& fromCommand,
                                            const std::optional<std::string>& configured) {
    const std::string allowed = configured.value_or(std::string());
    if (fromCommand.empty()) return allowed;
    if (allowed.empty()) {
        return core::fail(
            "the command names the xdelta program {}, but the configuration allows none "
            "(XDeltaPath)",
            fromCommand);
    }
    std::error_code ec;
    // Compares the files themselves, so another spelling of the path or a link to the allowed
    // program passes. An error counts as a mismatch: a path that cannot be examined is refused.
    if (!fs::equivalent(programOf(fromCommand), programOf(allowed), ec) || ec) {
        return core::fail(
            "the command names the xdelta program {}, not the one the configuration allows ({})",
            fromCommand, allowed);
    }
    return allowed;
}

}  // namespace zarn_daemon
