#pragma once
// Runs the installers of a version's dependencies (runtime libraries and the like) one after the
// other and judges their exit codes. The installers have been downloaded into the application
// folder and checked against the signed dependency manifest before anything here runs them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/executor/executor.hpp"
#include "common/progress/progress.hpp"
#include "common/repository/metadata.hpp"

namespace dependencies {

// The exit code that means success.
inline constexpr std::uint32_t STATUS_OK = 0;

// Makes a runner for an installer with its arguments.
using GetExecutorFunc = std::function<core::Result<executor::ExecutorPtr>(
    const std::string& exe, const std::vector<std::string>& args)>;

// "<version>/_dependencies" with the platform separator: a version's dependency folder, relative
// to the application folder.
std::string GetDependencyPath(std::string_view version);

// Runs the installer of every dependency in list order, reporting stage 4 on `run.Stages` (one
// record before the first installer and one after each). `amountOfBytes` is the byte total the
// records announce. Stops with the first failing installer, and with core::ErrCancelled() when
// `run.Cancel` has fired before an installer starts; a running installer is not interrupted.
core::Status Apply(const std::string& repositoryPath, const std::string& version,
                   const std::vector<repository::DependencyExeInfo>& dependencies,
                   const GetExecutorFunc& getExecutorFunc, std::int64_t amountOfBytes,
                   const progress::RunContext& run);

// Runs one installer and waits for it. An exit code other than STATUS_OK is accepted when it
// equals one of `acceptedCodes` cut toward zero; codes compare as unsigned 32-bit numbers.
core::Status applyExe(const std::string& exe, const std::vector<std::string>& parameters,
                      const std::vector<double>& acceptedCodes,
                      const GetExecutorFunc& getExecutorFunc);

// A runner for the installer at `exe` (made absolute) with `args`, started in the current
// directory with no input. Fails when the installer cannot be examined.
core::Result<executor::ExecutorPtr> GetExecutor(const std::string& exe,
                                                const std::vector<std::string>& args);

}  // namespace dependencies
