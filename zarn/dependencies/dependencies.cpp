/*
 * Installs a list of dependencies in sequence. Apply resolves each installer path and hands it to
 * applyExe, which gets a runner from the supplied factory, runs it and judges the exit code
 * through accepted. GetExecutor has the signature of that factory and builds a command for an
 * existing file. The processed byte count grows just after an installer succeeds.
 */
#include "zarn/dependencies/dependencies.hpp"

#include <cmath>
#include <filesystem>

#include "common/files/files.hpp"
#include "orvane-log/log.hpp"

namespace dependencies {

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("dependencies");
}

// Installers report 32-bit exit codes; an accepted code is any JSON number, cut toward zero. The
// comparison is made on doubles, which hold every 32-bit value exactly, so that -1 never matches
// an exit code whose bits are all set and no out-of-range number is ever converted to an integer.
bool accepted(std::uint32_t code, const std::vector<double>& acceptedCodes) {
    if (code == STATUS_OK) return true;
    for (double candidate : acceptedCodes) {
        // With 3010.7 in the list, exit code 3010 is accepted, because the cut gives 3010.0.
        if (std::trunc(candidate) == static_cast<double>(code)) return true;
    }
    return false;
}

}  // namespace

std::string GetDependencyPath(std::string_view version) {
    return (std::filesystem::path(std::string(version)) / "_dependencies").string();
}

core::Status Apply(const std::string& repositoryPath, const std::string& version,
                   const std::vector<repository::DependencyExeInfo>& dependencies,
                   const GetExecutorFunc& getExecutorFunc, std::int64_t amountOfBytes,
                   const progress::RunContext& run) {
    const int total = static_cast<int>(dependencies.size());
    progress::StageProgress record{progress::STAGE_APPLY_DEPENDENCIES, total, 0, 0};
    std::int64_t processed = 0;
    // The loop makes one pass more than there are dependencies: with two, records go out with 0, 1
    // and 2 operations done, and the third pass returns before the list is indexed. An empty list
    // sends one record and succeeds.
    for (std::size_t handled = 0;; ++handled) {
        record.AmountOfBytes = amountOfBytes;
        record.AmountOfBytesProcessed = processed;
        if (run.Stages) run.Stages->send(record);
        if (handled == dependencies.size()) {
            log().info("Done applying dependencies");
            return {};
        }
        // This comes after the finished check, so a stop request that arrives during the last
        // installer still ends in success.
        if (run.Cancel.stop_requested()) return std::unexpected(core::ErrCancelled());

        const repository::DependencyExeInfo& dependency = dependencies[handled];
        // The installer path comes from the signed metadata; it must stay inside the version's
        // dependency folder.
        auto exe = files::JoinInside(
            std::filesystem::path(repositoryPath) / GetDependencyPath(version), dependency.ExePath);
        if (!exe) {
            log().error("{}", exe.error());
            return std::unexpected(exe.error());
        }
        if (auto st = applyExe(exe->string(), dependency.Parameters, dependency.AcceptedCodes,
                               getExecutorFunc);
            !st) {
            log().error("{}", st.error());
            return st;
        }
        log().info("Dependency done {}", dependency.Path);
        // A size text that cannot be read adds nothing, so the processed bytes may end below the
        // announced total; the installation goes on.
        if (auto size = repository::TrySizeFromText(dependency.DependencySize)) processed += *size;
        record = progress::StageProgress{.StageId = progress::STAGE_APPLY_DEPENDENCIES,
                                         .OperationsTotal = total,
                                         .OperationsInProgress = 1,
                                         .OperationsDone = static_cast<int>(handled + 1)};
    }
}

core::Status applyExe(const std::string& exe, const std::vector<std::string>& parameters,
                      const std::vector<double>& acceptedCodes,
                      const GetExecutorFunc& getExecutorFunc) {
    // On success the factory must give a non-null pointer, since the runner is dereferenced below.
    auto runner = getExecutorFunc(exe, parameters);
    if (!runner) return std::unexpected(runner.error());
    auto result = executor::Run(**runner);
    if (result) return {};
    if (auto code = executor::ExitCode(result.error())) {
        // The cast turns a negative code into its unsigned form: -1 becomes 4294967295, and that
        // is the number acceptedCodes must hold to accept it.
        const auto status = static_cast<std::uint32_t>(*code);
        if (!accepted(status, acceptedCodes)) {
            return core::fail("{}, Unexpected Exit Status: {}", exe, status);
        }
        log().debug("{}, Clean Exit Status: {}", exe, status);
        return {};
    }
    return core::fail("failed to install dependency {} ({})", exe, result.error());
}

core::Result<executor::ExecutorPtr> GetExecutor(const std::string& exe,
                                                const std::vector<std::string>& args) {
    // Examined first so that a missing installer is reported here, before a command is built for
    // it.
    if (auto info = files::Stat(exe); !info) {
        log().error("Could not find exe {}\n", exe);
        return std::unexpected(info.error());
    }
    auto abs = files::Absolute(exe);
    if (!abs) return std::unexpected(abs.error());
    return std::make_unique<executor::Command>(abs->string(), args);
}

}  // namespace dependencies
