#pragma once
// One-line error forwarding, so that a function reads as its steps rather than as its plumbing.
// Both pass the error up unchanged (the very same value: wraps, kinds and the cancellation's
// identity survive) from a Result<T> or a Status, out of any function that returns a Result<U> or
// a Status. To add context on the way up, write the check out and wrap the error instead.
//
//   TRY(file.close());                        // stops here when it failed
//   TRY_ASSIGN(auto file, openFile(path));    // declares `file` from the value
//   TRY_ASSIGN(t.size, sizeOf(path));         // or assigns it to what is already there
//
// TRY_ASSIGN is more than one statement: it cannot be the unbraced body of an `if` or a loop.
// Its value side may hold commas; its target may not (no structured bindings).

#include <expected>
#include <utility>

#include "common/core/error.hpp"

#define TRY(...)                                                                            \
    do {                                                                                    \
        auto core_try_result_ = (__VA_ARGS__);                                              \
        if (!core_try_result_) return std::unexpected(std::move(core_try_result_.error())); \
    } while (false)

#define TRY_ASSIGN(target, ...) \
    CORE_TRY_ASSIGN_WITH_(CORE_TRY_CONCAT_(core_try_result_, __COUNTER__), target, __VA_ARGS__)

// The result sits in a variable of its own name, so that several TRY_ASSIGNs share one scope.
#define CORE_TRY_ASSIGN_WITH_(result, target, ...)                  \
    auto result = (__VA_ARGS__);                                    \
    if (!result) return std::unexpected(std::move(result.error())); \
    target = std::move(*result)

#define CORE_TRY_CONCAT_(a, b) CORE_TRY_CONCAT_EXPANDED_(a, b)
#define CORE_TRY_CONCAT_EXPANDED_(a, b) a##b
