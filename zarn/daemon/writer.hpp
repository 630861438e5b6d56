#pragma once
// The single writer's loop: takes messages off the output queue and writes them to the
// connection, one line each, until the queue is closed and drained.

#include <functional>
#include <string>

#include "common/core/queue.hpp"
#include "zarn/daemon/protocol.hpp"

namespace zarn_daemon {

struct WriterConnection {
    // Writes one message as a framed line; on failure fills `failure` with its text and returns
    // false.
    std::function<bool(const Message& message, std::string& failure)> writeLine;
    // Called once when the connection is given up, after `maxFailures` failed writes in a row.
    std::function<void()> giveUp;
};

// A failed write is answered with a replacement error message ("N/A", the code of the failure's
// text), which waits inside the loop rather than on `output`: the loop is the queue's only reader
// and would wait for itself. A replacement that fails in turn gets none of its own. After
// `maxFailures` failures in a row the connection is given up: what is queued from then on is read
// and dropped, so that producers never wait on a writer that cannot write.
void WriteMessages(core::Queue<MessagePtr>& output, int maxFailures,
                   const WriterConnection& connection);

}  // namespace zarn_daemon
