#pragma once
// Start-up and verb dispatch of zarn: command line, log, configuration file, hard-link switch,
// then one verb with its defaults, checks, login and operation. The operations sit behind
// replaceable slots so that the entry point wires the real ones and tests wire fakes.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/core/error.hpp"
#include "common/progress/progress.hpp"
#include "orvane-log/rotating_file.hpp"
#include "zarn/options/options.hpp"

namespace console {

// What the account service answers to a login: the token, or an error with the text of the
// backend's reply.
struct LoginOutcome {
    std::string token;
    std::optional<core::Error> error;
    std::string detail;
};

struct Operations {
    using Login =
        std::function<LoginOutcome(const options::LoginOptions&, const std::string& passwordSalt)>;
    using Patch =
        std::function<core::Status(options::PatchOptions*, const std::string& token,
                                   const progress::PatchQueue&, const progress::FileQueue&)>;
    using Versions = std::function<core::Result<nlohmann::ordered_json>(
        options::VersionsOptions*, const std::string& token, const progress::PatchQueue&,
        const progress::FileQueue&)>;
    using RepositoryTree = std::function<core::Result<nlohmann::ordered_json>(
        options::RepositoryTreeOptions*, const std::string& token, const progress::PatchQueue&,
        const progress::FileQueue&)>;
    using PatchSize = std::function<core::Result<std::int64_t>(
        options::PatchSizeOptions*, const std::string& token, const progress::PatchQueue&,
        const progress::FileQueue&)>;
    using Uninstall = std::function<core::Status(options::UninstallOptions*)>;
    using InstalledVersion =
        std::function<core::Result<std::string>(options::InstalledVersionOptions*)>;
    using ExePath = std::function<core::Result<std::string>(options::ExePathOptions*)>;
    using Daemon = std::function<core::Status(int port)>;

    Login login;
    Patch patch;
    Versions versions;
    RepositoryTree repositoryTree;
    PatchSize patchSize;
    Uninstall uninstall;
    InstalledVersion installedVersion;
    ExePath exePath;
    Daemon daemon;
};

// Every slot answers with a clear "not available in this build" error; the slots that receive
// progress queues close them first, as an operation must.
Operations unavailableOperations();

// Logs in when a user name is given. Returns the account token (empty without a login). Neither
// the password nor the token is ever logged.
core::Result<std::string> login(const options::ZarnOptions& options, const std::string& backendUrl,
                                const Operations::Login& executeLogin);

// Reads the configuration file (when one is named), sets the hard-link switch and runs the verb.
// Returns the exit code; failures are logged under "main" at ERROR.
int runVerb(options::ZarnOptions& options, const Operations& operations, std::ostream& out);

// The whole run: parses `args` (args[0] is the program), sets up the log, then runVerb. Parser
// errors and help go to `err`. `logFile` receives the rotating log file, if one was set up.
int Main(std::span<const std::string> args, const Operations& operations, std::ostream& out,
         std::ostream& err, std::shared_ptr<orvane_log::RotatingFile>* logFile = nullptr);

}  // namespace console
