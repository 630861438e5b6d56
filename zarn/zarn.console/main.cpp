// The zarn console program.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/zelmapi/zelmapi.hpp"
#include "zarn/commands/installed_version.hpp"
#include "zarn/commands/patch.hpp"
#include "zarn/commands/patch_size.hpp"
#include "zarn/commands/uninstall.hpp"
#include "zarn/commands/versions.hpp"
#include "zarn/zarn.console/dispatch.hpp"

namespace {

// The operations this build has; the daemon keeps its "not available" answer.
console::Operations buildOperations() {
    console::Operations operations = console::unavailableOperations();
    operations.login = [](const options::LoginOptions& request, const std::string& salt) {
        zelmapi::LoginOptions login{request.Username, request.Password, request.Namespace,
                                    request.BackendUrl};
        zelmapi::TokenResult token = zelmapi::ExecuteLogin(login, salt);
        if (token) return console::LoginOutcome{std::move(*token), std::nullopt, {}};
        return console::LoginOutcome{{}, token.error().error, token.error().detail};
    };
    operations.installedVersion = commands::InstalledVersion;
    operations.versions = commands::GetVersionsJson;
    operations.repositoryTree = commands::GetRepositoryTreeJson;
    operations.exePath = commands::GetExePath;
    // The console cannot cancel a patch: it runs without a cancellation context.
    operations.patch = [](options::PatchOptions* patch, const std::string& token,
                          const progress::PatchQueue& patchProgress,
                          const progress::FileQueue& fileProgress) {
        return commands::ExecutePatch(patch, token, patchProgress, fileProgress);
    };
    operations.patchSize = commands::CalculatePatchSize;
    operations.uninstall = commands::ExecuteUninstall;
    return operations;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const console::Operations operations = buildOperations();

    std::shared_ptr<orvane_log::RotatingFile> logFile;
    const int code = console::Main(args, operations, std::cout, std::cerr, &logFile);

    // The progress printers are never waited for and may still be running. Ending without static
    // destructors keeps them from touching the logger while it is torn down; every log line and
    // the version output are already flushed, and the log file's clean-up of old files is
    // finished first.
    if (logFile) logFile->waitForCleanup();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
