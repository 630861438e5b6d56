#pragma once
// The configuration record. The optional JSON configuration file supplies defaults for the verbs'
// repository location, repository type, target directory and backend address, and the hard-link
// switch of the file helpers. One process-wide instance, `Conf`, is filled once at start-up and
// only read afterwards; the console and the daemon complete their options from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace options {

struct Config {
    std::optional<std::string> DefaultRepositoryLocation;
    std::optional<std::string> DefaultRepositoryType;
    std::optional<std::string> DefaultTargetDirectory;
    std::optional<std::string> DefaultBackendUrl;
    bool DisableHardLink = false;
    // Accept a signed metadata document older than the stored one (a deliberate rollback).
    bool AllowRollback = false;
    // Accept a signed metadata document past the expiry it carries.
    bool AllowExpiredMetadata = false;
    // Let a login send its password to a plain http:// backend.
    bool AllowInsecureLogin = false;
    // A download whose average speed stays under MinimumDownloadSpeed bytes per second for
    // SlowDownloadSeconds fails; absent: the download engine's defaults (1024 over 60 s).
    std::optional<std::int64_t> MinimumDownloadSpeed;
    std::optional<std::int64_t> SlowDownloadSeconds;
    // The longest a metadata download may take, in seconds (0: no limit); absent: 120.
    std::optional<std::int64_t> MetadataDeadlineSeconds;
    // How long patch, heal and uninstall wait while another run changes the installation, when
    // the command line gives no --wait; absent: they fail at once.
    std::optional<std::int64_t> LockWaitSeconds;
    // The most bytes per second all downloads of the process take together; absent or 0: no
    // limit.
    std::optional<std::int64_t> MaxDownloadSpeed;
    // How many seconds in the future a signature or metadata document may have been made (a
    // publisher's clock ahead of this one); absent: integrity::DEFAULT_CLOCK_SKEW_SECONDS.
    std::optional<std::int64_t> AllowedClockSkew;
    // "line" (the default) or "lines": how progress shows on a terminal.
    std::optional<std::string> Progress;
    // The xdelta3 program (or a folder holding it) that patch runs when -x is not given, and the
    // only one a daemon command may name.
    std::optional<std::string> XDeltaPath;
};

// The largest configuration file read.
inline constexpr std::uint64_t MAX_CONFIG_BYTES = 1024 * 1024;

// The process-wide configuration; every field absent (or false) until LoadConfig succeeds.
extern Config Conf;

// Decodes a configuration document. Keys are matched without regard to case, unknown keys are
// ignored, a null value leaves a field absent, and a value of the wrong JSON type is an error.
core::Result<Config> ParseConfig(std::string_view text);

// Reads the configuration file into Conf. Fails with "Error reading config: ..." when the file
// cannot be read and "Error parsing json: ..." when it cannot be decoded; Conf keeps its old
// values on failure.
core::Status LoadConfig(const std::string& fileName);

// Each returns `value` when it is non-empty, else the configured default when it is present,
// else the empty string.
std::string DefaultTargetDirectory(const std::string& value);
std::string DefaultRepositoryType(const std::string& value);
std::string DefaultRepositoryLocation(const std::string& value);
std::string DefaultBackendUrl(const std::string& value);

}  // namespace options
