#pragma once
// Checks an error that ends in a system message: "<what>: <message>", where the message is the
// platform's own wording (POSIX, Windows and Wine word the same condition differently), so the
// condition is checked through the error's code instead of its text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <system_error>

#include "common/core/error.hpp"

namespace testing_support {

inline testing::AssertionResult IsSystemError(const core::Error& err, std::string_view what,
                                              std::errc condition) {
    const std::string& message = err.message();
    const std::string prefix = std::string(what) + ": ";
    if (!message.starts_with(prefix) || message.size() == prefix.size()) {
        return testing::AssertionFailure()
               << "\"" << message << "\" does not read \"" << prefix << "<system message>\"";
    }
    if (err.code() != condition) {
        return testing::AssertionFailure()
               << "\"" << message << "\" carries " << err.code().message() << ", not "
               << std::make_error_code(condition).message();
    }
    return testing::AssertionSuccess();
}

}  // namespace testing_support
