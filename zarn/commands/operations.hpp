#pragma once
// The operations as replaceable slots. Both front ends (the command line and the daemon) call
// the operations through this table, so the entry point wires the real ones and tests wire
// fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/core/cancel.hpp"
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
    // The cancellation context may be null: the patch is then never cancelled.
    using Patch = std::function<core::Status(
        options::PatchOptions*, const std::string& token, const progress::PatchQueue&,
        const progress::FileQueue&, std::shared_ptr<const core::CancelContext>)>;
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
    using Verify = std::function<core::Result<VerifyReport>(options::VerifyOptions*)>;
    using Heal =
        std::function<core::Status(options::HealOptions*, const std::string& token,
                                   const progress::PatchQueue&, const progress::FileQueue&)>;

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

// Closes both queues; either may be null.
void closeQueues(const progress::PatchQueue& patch, const progress::FileQueue& file);

}  // namespace commands
