#pragma once
// The daemon: zarn as a TCP client of the launcher on 127.0.0.1. It reads commands as Base64
// JSON lines, runs each message on a thread of its own and answers through a single writer.

#include <functional>

#include "common/core/error.hpp"
#include "zarn/commands/operations.hpp"

namespace zarn_daemon {

struct Hooks {
    // Runs when the launcher closes the connection or reading fails, after the child processes
    // of the running commands were stopped and before the daemon ends.
    std::function<void()> connectionEnded;
};

// Connects to the launcher on 127.0.0.1:`port` (no retry) and serves it. Fails when the
// connection cannot be made; otherwise returns with success once a "shutdown" was answered or
// the launcher closed the connection, after cancelling running commands, waiting for them and
// writing what is queued (while the connection allows). Should a command not end within a few
// seconds of that, the process ends with exit code 0 instead.
core::Status Start(int port, const commands::Operations& operations, Hooks hooks = {});

}  // namespace zarn_daemon
