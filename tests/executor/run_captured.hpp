#pragma once
// The executor tests' common step, on both systems: run a command and keep what it printed.

#include <string>

#include <gtest/gtest.h>

#include "common/executor/executor.hpp"

namespace executor_test {

// Runs `executor::Run` and returns what it wrote to standard output.
inline std::string runCaptured(executor::Executor& command, core::Status& result) {
    ::testing::internal::CaptureStdout();
    result = executor::Run(command);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace executor_test
