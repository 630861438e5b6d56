// The zarn console program.

#include <iostream>
#include <string>
#include <vector>

#include "common/zelmapi/zelmapi.hpp"
#include "zarn/commands/operations.hpp"
#include "zarn/daemon/daemon.hpp"
#include "zarn/zarn.console/dispatch.hpp"

namespace {

// The operations this build has. The command line runs the patch without a cancellation
// context; the daemon passes one per command.
console::Operations buildOperations() {
    console::Operations operations = console::unavailableOperations();
    static_cast<commands::Operations&>(operations) = commands::localOperations();
    operations.login = [](const options::LoginOptions& request, const std::string& salt) {
        zelmapi::LoginOptions login{request.Username, request.Password, request.Namespace,
                                    request.BackendUrl};
        zelmapi::TokenResult token = zelmapi::ExecuteLogin(login, salt);
        if (token) return console::LoginOutcome{std::move(*token), std::nullopt, {}};
        return console::LoginOutcome{{}, token.error().error, token.error().detail};
    };
    // The daemon runs the same operations on behalf of the launcher.
    operations.daemon = [served = static_cast<commands::Operations>(operations)](int port) {
        return zarn_daemon::Start(port, served);
    };
    return operations;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const console::Operations operations = buildOperations();

    std::shared_ptr<orvane_log::RotatingFile> logFile;
    return console::Main(args, operations, std::cout, std::cerr, &logFile);
}
