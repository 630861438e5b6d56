#pragma once
// The handlers behind the launcher's "command" messages. Each reads its options, completes them
// from the configuration defaults, checks them, accepts the command, runs the operation on the
// message's own thread, forwards its progress and ends with one final message.

#include <memory>

#include "common/core/cancel.hpp"
#include "zarn/daemon/protocol.hpp"

namespace zarn_daemon {

class Daemon;

// Handles one "command" message, already parsed; `context` is the message's cancellation
// context, which a "cancel" for its opId fires.
void parseAndReplyCommand(Daemon& daemon, const Json& message,
                          const std::shared_ptr<core::CancelContext>& context);

}  // namespace zarn_daemon
