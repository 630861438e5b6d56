#pragma once
// Start-up and verb dispatch of zarn: command line, log, configuration file, hard-link switch,
// then one verb with its defaults, checks, login and operation. The operations sit behind
// replaceable slots so that the entry point wires the real ones and tests wire fakes.

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

#include "common/core/error.hpp"
#include "common/progress/progress.hpp"
#include "orvane-log/rotating_file.hpp"
#include "zarn/commands/operations.hpp"
#include "zarn/options/options.hpp"

namespace console {

using LoginOutcome = commands::LoginOutcome;

// The operations of both front ends, and the daemon, which only the command line starts.
struct Operations : commands::Operations {
    using Daemon = std::function<core::Status(int port)>;
    Daemon daemon;
    // Where "-P -" reads the password; null: standard input.
    std::istream* input = nullptr;
};

// Every slot answers with a clear "not available in this build" error; the slots that receive
// progress queues close them first, as an operation must.
Operations unavailableOperations();

// Logs in when a user name is given, with the password of ReadPassword (read from `input` for
// "-P -"), to an https backend unless the configuration allows plain http. Returns the account
// token (empty without a login). Neither the password nor the token is ever logged.
core::Result<std::string> login(const options::ZarnOptions& options, const std::string& backendUrl,
                                const Operations::Login& executeLogin, std::istream& input);

// Reads the configuration file (when one is named), sets the hard-link switch and runs the verb.
// Returns the exit code; failures are logged under "main" at ERROR.
int runVerb(options::ZarnOptions& options, const Operations& operations, std::ostream& out);

// The whole run: parses `args` (args[0] is the program), sets up the log, then runVerb. Parser
// errors and help go to `err`. `logFile` receives the rotating log file, if one was set up.
int Main(std::span<const std::string> args, const Operations& operations, std::ostream& out,
         std::ostream& err, std::shared_ptr<orvane_log::RotatingFile>* logFile = nullptr);

}  // namespace console
