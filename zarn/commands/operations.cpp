/*
 * Builds the tables of operations that the front ends call. unavailableOperations fills every slot
 * with a function that returns an error, and localOperations starts from that table and puts the
 * real functions over it. A slot without a real function therefore still answers with an error,
 * where calling an empty std::function would throw.
 */
#include "zarn/commands/operations.hpp"

#include "zarn/commands/heal.hpp"
#include "zarn/commands/installed_version.hpp"
#include "zarn/commands/patch.hpp"
#include "zarn/commands/patch_size.hpp"
#include "zarn/commands/uninstall.hpp"
#include "zarn/commands/versions.hpp"

namespace commands {

namespace {

core::Error unavailable(std::string_view operation) {
    return core::errorf("{} is not available in this build", operation);
}

}  // namespace

void closeQueues(const progress::RunContext& run) {
    if (run.Overall) run.Overall->close();
    if (run.Files) run.Files->close();
}

Operations unavailableOperations() {
    Operations ops;
    ops.login = [](const options::LoginOptions&, const std::string&) {
        // The token and the detail stay empty, so a caller must look at `error` to tell this from
        // a login that succeeded.
        return LoginOutcome{{}, unavailable("the account login"), {}};
    };
    ops.patch = [](options::PatchOptions*, const std::string&,
                   const progress::RunContext& run) -> core::Status {
        // Closed before the error is returned, since no later code in this slot would do it.
        closeQueues(run);
        return std::unexpected(unavailable("the patch operation"));
    };
    ops.versions = [](options::VersionsOptions*, const std::string&,
                      const progress::RunContext& run) -> core::Result<nlohmann::ordered_json> {
        closeQueues(run);
        return std::unexpected(unavailable("the versions query"));
    };
    ops.repositoryTree =
        [](options::RepositoryTreeOptions*, const std::string&,
           const progress::RunContext& run) -> core::Result<nlohmann::ordered_json> {
        closeQueues(run);
        return std::unexpected(unavailable("the repository tree query"));
    };
    ops.patchSize = [](options::PatchSizeOptions*, const std::string&,
                       const progress::RunContext& run) -> core::Result<std::int64_t> {
        closeQueues(run);
        return std::unexpected(unavailable("the patch size calculation"));
    };
    ops.uninstall = [](options::UninstallOptions*) -> core::Status {
        return std::unexpected(unavailable("the uninstall operation"));
    };
    ops.installedVersion = [](options::InstalledVersionOptions*) -> core::Result<std::string> {
        return std::unexpected(unavailable("the installed version query"));
    };
    ops.exePath = [](options::ExePathOptions*) -> core::Result<std::string> {
        return std::unexpected(unavailable("the exe path query"));
    };
    ops.verify = [](options::VerifyOptions*,
                    const progress::RunContext&) -> core::Result<VerifyReport> {
        return std::unexpected(unavailable("the verify operation"));
    };
    ops.heal = [](options::HealOptions*, const std::string&,
                  const progress::RunContext& run) -> core::Status {
        closeQueues(run);
        return std::unexpected(unavailable("the heal operation"));
    };
    return ops;
}

}  // namespace commands

namespace commands {

Operations localOperations() {
    Operations operations = unavailableOperations();
    operations.installedVersion = InstalledVersion;
    operations.versions = GetVersionsJson;
    operations.repositoryTree = GetRepositoryTreeJson;
    operations.exePath = GetExePath;
    operations.patch = ExecutePatch;
    operations.patchSize = CalculatePatchSize;
    operations.uninstall = ExecuteUninstall;
    operations.verify = VerifyInstallation;
    operations.heal = ExecuteHeal;
    return operations;
}

}  // namespace commands
