#pragma once
// The running daemon, shared by its threads and the command handlers (handlers.hpp).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/core/cancel.hpp"
#include "common/core/error.hpp"
#include "common/core/queue.hpp"
#include "orvane-log/log.hpp"
#include "zarn/commands/operations.hpp"
#include "zarn/daemon/daemon.hpp"
#include "zarn/daemon/protocol.hpp"
#include "zarn/daemon/task_group.hpp"

namespace zarn_daemon {

const orvane_log::Logger& log();

class Daemon {
public:
    static constexpr std::size_t QUEUE_CAPACITY = 100;
    // Writes that fail one after the other before the writer gives the connection up.
    static constexpr int MAX_WRITE_FAILURES = 3;

    Daemon(int port, commands::Operations operations, Hooks hooks);
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon();

    // Opens the connection and starts the reader, processor and writer.
    core::Status connect();
    // Waits for the value that Start returns.
    core::Status waitForQuit();
    // The orderly end: stops reading, cancels and waits for the running messages, then writes
    // what is still queued. Idempotent.
    void stop();

    // Queues an outgoing message; waits while the queue is full.
    template <class Record>
    void send(Record message) {
        output_.send(std::make_unique<Record>(std::move(message)));
    }
    void quit(core::Status result) { quit_.send(std::move(result)); }

    const commands::Operations& operations() const { return operations_; }

    std::string authToken() const;
    void setAuthToken(std::string token);

    // The cancellation context of the message being handled under `opId`, or null.
    std::shared_ptr<core::CancelContext> cancelContext(const std::string& opId) const;

private:
    // Fails unless the launcher's end of the connection belongs to this process's account.
    core::Status checkLauncher();
    void readInput();
    bool waitReadable();
    void connectionEnded();
    void processInput();
    void sendOutput();
    bool writeLine(const Message& message, std::string& failure);
    void shutdownSocket();
    void parseAndReplyToMessage(const std::string& bytes);

    std::shared_ptr<core::CancelContext> addCancelContext(const std::string& opId);
    void removeCancelContext(const std::string& opId,
                             const std::shared_ptr<core::CancelContext>& context);
    void cancelAll();

    const int port_;
    const commands::Operations operations_;
    const Hooks hooks_;

    asio::io_context io_;
    asio::ip::tcp::socket conn_;
    core::Queue<std::string> input_{QUEUE_CAPACITY};
    core::Queue<MessagePtr> output_{QUEUE_CAPACITY};
    core::Queue<core::Status> quit_{1};

    mutable std::mutex mutex_;  // guards cancelContextMap_ and authToken_
    std::map<std::string, std::shared_ptr<core::CancelContext>> cancelContextMap_;
    std::string authToken_;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> connectionLost_{false};
    bool stopped_ = false;
    TaskGroup messages_;
    std::jthread reader_;
    std::jthread processor_;
    std::jthread writer_;
};

}  // namespace zarn_daemon
