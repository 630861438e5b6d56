#pragma once
// The daemon: zarn as a TCP client of the launcher on 127.0.0.1. It reads commands as Base64
// JSON lines, runs each message on a thread of its own and answers through a single writer.

#include <functional>

#include "common/core/error.hpp"
#include "zarn/commands/operations.hpp"

namespace zarn_daemon {

struct Hooks {
    // Runs when the launcher closes the connection or reading fails. Empty: end the process at
    // once with exit code 0, after stopping the child processes the operations started. A hook
    // that returns (tests) makes Start return with success instead.
    std::function<void()> connectionEnded;
};

// Connects to the launcher on 127.0.0.1:`port` (no retry) and serves it. Fails when the
// connection cannot be made; otherwise returns with success once a "shutdown" was answered,
// after cancelling running patches, waiting for running commands and writing what is queued.
core::Status Start(int port, const commands::Operations& operations, Hooks hooks = {});

}  // namespace zarn_daemon
