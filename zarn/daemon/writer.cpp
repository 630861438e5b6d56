/*
 * One loop draws from two sources, a replacement slot looked at first and then the queue, while a
 * count of consecutive failures decides whether a message is still written or just dropped.
 */
#include "zarn/daemon/writer.hpp"

#include "zarn/daemon/daemon_state.hpp"
#include "zarn/daemon/errors.hpp"

namespace zarn_daemon {

void WriteMessages(core::Queue<MessagePtr>& output, int maxFailures,
                   const WriterConnection& connection) {
    MessagePtr replacement;
    int failures = 0;
    for (;;) {
        MessagePtr message;
        // Read before the move below empties the slot; it later keeps a failed replacement from
        // producing another.
        const bool isReplacement = replacement != nullptr;
        if (isReplacement) {
            message = std::move(replacement);
        } else if (auto next = output.receive()) {
            message = std::move(*next);
        } else {
            return;
        }
        if (failures >= maxFailures) continue;
        log().debug("SEND: {} {}", message->GetOpId(), message->GetType());
        std::string failure;
        if (connection.writeLine(*message, failure)) {
            failures = 0;
            continue;
        }
        log().error("encoding message: {}", failure);
        // With a limit of 2, a message and its replacement failing in turn reach it; the skip
        // above then keeps this branch from running again.
        if (++failures >= maxFailures) {
            connection.giveUp();
            continue;
        }
        if (!isReplacement) {
            replacement =
                std::make_unique<Error>(ErrorMessage(NO_OP_ID, ParseError(failure), failure));
        }
    }
}

}  // namespace zarn_daemon
