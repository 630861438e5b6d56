#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/core/error.hpp"
#include "common/core/try.hpp"

using core::Error;
using core::Result;
using core::Status;

namespace {

// What each forwarding function saw: how far it got, so that a test can tell a forward that
// stopped from one that went on.
struct Steps {
    int reached = 0;
};

Result<int> numberOrError(bool ok, const Error& err) {
    if (!ok) return std::unexpected(err);
    return 42;
}

Status statusOrError(bool ok, const Error& err) {
    if (!ok) return std::unexpected(err);
    return {};
}

// Forwards a Result<int> out of a function returning another Result type.
Result<std::string> textOf(bool ok, const Error& err, Steps& steps) {
    TRY_ASSIGN(const int number, numberOrError(ok, err));
    ++steps.reached;
    return std::to_string(number);
}

// Forwards a Status out of a function returning a Result.
Result<int> afterStatus(bool ok, const Error& err, Steps& steps) {
    TRY(statusOrError(ok, err));
    ++steps.reached;
    return 7;
}

// Forwards a Result out of a function returning a Status, assigning to what exists.
Status intoExisting(bool ok, const Error& err, int& out, Steps& steps) {
    TRY_ASSIGN(out, numberOrError(ok, err));
    ++steps.reached;
    return {};
}

// Two assignments in one scope, the second from an argument list with commas in it.
Result<int> sumOfTwo(bool firstOk, bool secondOk, const Error& err) {
    TRY_ASSIGN(const int a, numberOrError(firstOk, err));
    TRY_ASSIGN(const int b, numberOrError(secondOk, err));
    return a + b;
}

}  // namespace

TEST(Try, ForwardsTheVeryErrorAndStopsThere) {
    const Error inner("disk full", std::make_error_code(std::errc::no_space_on_device));
    const Error wrappedCause = Error::wrap(core::Failure::FetchingFile, "fetching: {}", inner);
    struct Case {
        const char* name;
        Error err;
    };
    const Case cases[] = {
        {"plain", inner},
        {"wrapped with a failure kind", wrappedCause},
        {"the cancellation", core::ErrCancelled()},
        {"a cleanup error", core::CleanupError(inner)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Steps steps;
        auto text = textOf(false, c.err, steps);
        ASSERT_FALSE(text);
        auto number = afterStatus(false, c.err, steps);
        ASSERT_FALSE(number);
        int out = -1;
        auto status = intoExisting(false, c.err, out, steps);
        ASSERT_FALSE(status);
        EXPECT_EQ(steps.reached, 0);
        EXPECT_EQ(out, -1);
        for (const Error* got : {&text.error(), &number.error(), &status.error()}) {
            // Identity, not only text: the same value went up, not a copy of its message.
            EXPECT_TRUE(got->is(c.err));
            EXPECT_TRUE(c.err.is(*got));
            EXPECT_EQ(got->message(), c.err.message());
            EXPECT_EQ(got->failure(), c.err.failure());
            EXPECT_EQ(got->kind(), c.err.kind());
            EXPECT_EQ(got->code(), c.err.code());
        }
    }
}

TEST(Try, GoesOnWithTheValueOnSuccess) {
    const Error unused("unused");
    Steps steps;
    auto text = textOf(true, unused, steps);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "42");
    auto number = afterStatus(true, unused, steps);
    ASSERT_TRUE(number) << number.error().message();
    EXPECT_EQ(*number, 7);
    int out = -1;
    ASSERT_TRUE(intoExisting(true, unused, out, steps));
    EXPECT_EQ(out, 42);
    EXPECT_EQ(steps.reached, 3);
}

TEST(Try, SeveralAssignmentsShareAScopeAndTheFirstFailureWins) {
    const Error err("second failed");
    auto both = sumOfTwo(true, true, err);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, 84);
    auto second = sumOfTwo(true, false, err);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(err));
    auto first = sumOfTwo(false, true, err);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(err));
}

TEST(Try, MovesAValueThatCannotBeCopied) {
    auto make = [](bool ok) -> Result<std::unique_ptr<int>> {
        if (!ok) return core::fail("no value");
        return std::make_unique<int>(5);
    };
    auto take = [&](bool ok) -> Result<int> {
        TRY_ASSIGN(auto owned, make(ok));
        return *owned;
    };
    ASSERT_TRUE(take(true));
    EXPECT_EQ(*take(true), 5);
    ASSERT_FALSE(take(false));
    EXPECT_EQ(take(false).error().message(), "no value");
}
