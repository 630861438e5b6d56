#pragma once
// The operations as replaceable slots. Both front ends (the command line and the daemon) call
// the operations through this table, so the entry point wires the real ones and tests wire
// fakes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/core/error.hpp"
#include "common/progress/progress.hpp"
#include "zarn/commands/heal.hpp"
#include "zarn/options/options.hpp"

namespace commands {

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
    // The operations with progress are handed a run context with the patch queue (Overall) and
    // the file queue, which they close, and the cancellation token; the front ends set the token
    // for the patch only.
    using Patch = std::function<core::Status(options::PatchOptions*, const std::string& token,
                                             const progress::RunContext&)>;
    using Versions = std::function<core::Result<nlohmann::ordered_json>(
        options::VersionsOptions*, const std::string& token, const progress::RunContext&)>;
    using RepositoryTree = std::function<core::Result<nlohmann::ordered_json>(
        options::RepositoryTreeOptions*, const std::string& token, const progress::RunContext&)>;
    using PatchSize = std::function<core::Result<std::int64_t>(
        options::PatchSizeOptions*, const std::string& token, const progress::RunContext&)>;
    using Uninstall = std::function<core::Status(options::UninstallOptions*)>;
    using InstalledVersion =
        std::function<core::Result<std::string>(options::InstalledVersionOptions*)>;
    using ExePath = std::function<core::Result<std::string>(options::ExePathOptions*)>;
    using Verify = std::function<core::Result<VerifyReport>(options::VerifyOptions*,
                                                            const progress::RunContext&)>;
    using Heal = std::function<core::Status(options::HealOptions*, const std::string& token,
                                            const progress::RunContext&)>;

    Login login;
    Patch patch;
    Versions versions;
    RepositoryTree repositoryTree;
    PatchSize patchSize;
    Uninstall uninstall;
    InstalledVersion installedVersion;
    ExePath exePath;
    Verify verify;
    Heal heal;
};

// Every slot answers with a clear "not available in this build" error; the slots that receive
// progress queues close them first, as an operation must.
Operations unavailableOperations();

// The real operations of this module in every slot but the login, which needs the account
// client and stays unavailable.
Operations localOperations();

// Closes the patch queue (Overall) and the file queue of an operation's context; either may be
// null.
void closeQueues(const progress::RunContext& run);

}  // namespace commands
