#include "zarn/daemon/daemon.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#ifndef _WIN32
#include <poll.h>

#include <cerrno>
#endif
#include <asio/connect.hpp>
#include <asio/write.hpp>

#include "common/core/try.hpp"
#include "common/executor/executor.hpp"
#include "zarn/daemon/daemon_state.hpp"
#include "zarn/daemon/endpoint_owner.hpp"
#include "zarn/daemon/errors.hpp"
#include "zarn/daemon/framing.hpp"
#include "zarn/daemon/handlers.hpp"
#include "zarn/daemon/incoming.hpp"
#include "zarn/daemon/json_fields.hpp"
#include "zarn/daemon/writer.hpp"

namespace zarn_daemon {

const orvane_log::Logger& log() {
    return orvane_log::get("daemon");
}

namespace {

// How long the orderly end may take. Cancellation reaches every download, installer and decoder
// within a second or so; a command stuck where it does not reach must not keep the process
// alive once the launcher is gone.
constexpr auto STOP_GRACE = std::chrono::seconds(10);

// Ends the process with exit code 0 unless it is destroyed within `grace`.
class StopDeadline {
public:
    explicit StopDeadline(std::chrono::seconds grace)
        : watchdog_([grace](const std::stop_token& token) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              wake.wait_for(lock, token, grace, [] { return false; });
              if (token.stop_requested()) return;
              log().error("The running commands did not end within {} s; ending the process",
                          grace.count());
              executor::KillChildren();
              std::fflush(nullptr);
              std::_Exit(0);
          }) {}

private:
    std::jthread watchdog_;
};

// Kills the child processes again and again until destroyed. Killing them once is not enough
// once the launcher is gone: an operation may be starting a child (an installer, a decoder) at
// that moment, and a child listed only after the kill would live on until the deadline.
class ChildReaper {
public:
    ChildReaper()
        : thread_([](const std::stop_token& token) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              while (!token.stop_requested()) {
                  executor::KillChildren();
                  wake.wait_for(lock, token, REAP_INTERVAL, [] { return false; });
              }
          }) {}

private:
    static constexpr auto REAP_INTERVAL = std::chrono::milliseconds(50);
    std::jthread thread_;
};

}  // namespace

core::Status Start(int port, const commands::Operations& operations, Hooks hooks) {
    Daemon daemon(port, operations, std::move(hooks));
    TRY(daemon.connect());
    core::Status result = daemon.waitForQuit();
    const StopDeadline deadline(STOP_GRACE);
    daemon.stop();
    return result;
}

Daemon::Daemon(int port, commands::Operations operations, Hooks hooks)
    : port_(port), operations_(std::move(operations)), hooks_(std::move(hooks)), conn_(io_) {}

Daemon::~Daemon() {
    stop();
}

core::Status Daemon::connect() {
    const std::string address = fmt::format("127.0.0.1:{}", port_);
    asio::error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                           static_cast<unsigned short>(port_));
    (void)conn_.connect(endpoint, ec);
    if (ec) return std::unexpected(core::systemError(fmt::format("dial tcp {}", address), ec));
    // Any local account may listen on the port; only the account that started zarn may command
    // it (see the README's daemon section for why the account, not the one process).
    if (auto owner = checkLauncher(); !owner) {
        asio::error_code ignored;
        (void)conn_.close(ignored);
        return owner;
    }
    log().info("Connected to {}", address);
    reader_ = std::jthread([this] { readInput(); });
    processor_ = std::jthread([this] { processInput(); });
    writer_ = std::jthread([this] { sendOutput(); });
    return {};
}

core::Status Daemon::checkLauncher() {
    asio::error_code ec;
    const auto local = conn_.local_endpoint(ec);
    if (ec) return std::unexpected(core::systemError("the connection's own end", ec));
    const auto remote = conn_.remote_endpoint(ec);
    if (ec) return std::unexpected(core::systemError("the connection's launcher end", ec));
    return CheckServerOwner({remote.address().to_string(), remote.port()},
                            {local.address().to_string(), local.port()});
}

core::Status Daemon::waitForQuit() {
    auto result = quit_.receive();
    return result ? std::move(*result) : core::Status{};
}

void Daemon::stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    quit_.close();
    // No new messages: the reader sees the end of its stream (or, where a shutdown does not wake
    // it, `stopping_` within a slice), the processor its closed queue.
    asio::error_code ignored;
    (void)conn_.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
    input_.close();
    if (reader_.joinable()) reader_.join();
    if (processor_.joinable()) processor_.join();
    // Running patches stop at their next cancellation point; every message thread is waited for
    // while the writer still takes their final messages.
    std::optional<ChildReaper> reaper;
    if (connectionLost_) reaper.emplace();
    cancelAll();
    messages_.joinAll();
    reaper.reset();
    output_.close();
    if (writer_.joinable()) writer_.join();
    (void)conn_.close(ignored);
}

std::string Daemon::authToken() const {
    std::lock_guard lock(mutex_);
    return authToken_;
}

void Daemon::setAuthToken(std::string token) {
    std::lock_guard lock(mutex_);
    authToken_ = std::move(token);
}

std::shared_ptr<core::CancelContext> Daemon::cancelContext(const std::string& opId) const {
    std::lock_guard lock(mutex_);
    auto it = cancelContextMap_.find(opId);
    return it == cancelContextMap_.end() ? nullptr : it->second;
}

std::shared_ptr<core::CancelContext> Daemon::addCancelContext(const std::string& opId) {
    auto context = std::make_shared<core::CancelContext>();
    std::lock_guard lock(mutex_);
    cancelContextMap_.insert_or_assign(opId, context);
    return context;
}

// A later message with the same opId has replaced the entry; its entry stays.
void Daemon::removeCancelContext(const std::string& opId,
                                 const std::shared_ptr<core::CancelContext>& context) {
    std::lock_guard lock(mutex_);
    auto it = cancelContextMap_.find(opId);
    if (it != cancelContextMap_.end() && it->second == context) cancelContextMap_.erase(it);
}

void Daemon::cancelAll() {
    std::lock_guard lock(mutex_);
    for (auto& [opId, context] : cancelContextMap_) context->cancel();
}

void Daemon::shutdownSocket() {
    asio::error_code ignored;
    (void)conn_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

// True when the connection has bytes or its end to read (or failed: the read says which); false
// when the daemon stops first. Shutting down the receiving side wakes a blocked read on Linux but
// not on Windows, so the reader never blocks in a read: it waits in slices of a tenth of a
// second and looks at `stopping_` between them.
bool Daemon::waitReadable() {
    constexpr int SLICE_MS = 100;
    while (!stopping_) {
#ifdef _WIN32
        WSAPOLLFD watched{conn_.native_handle(), POLLRDNORM, 0};
        const int ready = WSAPoll(&watched, 1, SLICE_MS);
#else
        pollfd watched{conn_.native_handle(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, SLICE_MS);
        if (ready < 0 && errno == EINTR) continue;
#endif
        if (ready != 0) return true;
    }
    return false;
}

void Daemon::readInput() {
    send(ConnectMessage());
    LineBuffer lines;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        if (!waitReadable()) break;
        asio::error_code ec;
        const std::size_t n = conn_.read_some(asio::buffer(buffer), ec);
        if (n > 0) lines.append(std::string_view(buffer.data(), n));
        bool overlong = false;
        for (;;) {
            auto line = lines.next();
            if (!line) {
                log().error("reading from server: {}", line.error());
                overlong = true;
                break;
            }
            if (!*line) break;
            if (!input_.send(std::move(**line))) return connectionEnded();
        }
        if (overlong) break;
        if (ec == asio::error::eof) {
            if (auto last = lines.rest()) input_.send(std::move(*last));
            break;
        }
        if (ec) {
            if (!stopping_) log().error("reading from server: {}", ec.message());
            break;
        }
    }
    connectionEnded();
}

// The launcher is gone: whatever runs is abandoned. The installers and decoders that the
// operations started are stopped at once, and the orderly end cancels the commands and waits for
// their threads.
void Daemon::connectionEnded() {
    if (stopping_) return;  // the orderly end closes the connection itself
    log().info("Closing connection");
    connectionLost_ = true;
    shutdownSocket();
    cancelAll();
    executor::KillChildren();
    if (hooks_.connectionEnded) hooks_.connectionEnded();
    quit_.send({});
}

void Daemon::processInput() {
    while (auto line = input_.receive()) {
        if (stopping_) return;
        auto bytes = DecodeLine(*line);
        if (!bytes) {
            log().error("decoding command: {}", bytes.error());
            send(ErrorMessage(NO_OP_ID, "invalid-encoding", bytes.error().message()));
            continue;
        }
        messages_.spawn([this, decoded = std::move(*bytes)] { parseAndReplyToMessage(decoded); });
    }
}

bool Daemon::writeLine(const Message& message, std::string& failure) {
    const std::string line = EncodeLine(message);
    asio::error_code ec;
    asio::write(conn_, asio::buffer(line), ec);
    if (!ec) return true;
    failure = ec.message();
    return false;
}

void Daemon::sendOutput() {
    WriteMessages(output_, MAX_WRITE_FAILURES,
                  {[this](const Message& message, std::string& failure) {
                       return writeLine(message, failure);
                   },
                   // The reader notices the closed connection and ends the daemon.
                   [this] { shutdownSocket(); }});
}

namespace {

// Runs on every way out of a message's handling.
struct CancelContextEntry {
    std::function<void()> release;
    ~CancelContextEntry() { release(); }
};

}  // namespace

void Daemon::parseAndReplyToMessage(const std::string& bytes) {
    auto json = ParseJson(bytes);
    core::Result<BareMessage> header =
        json ? ReadHeader(*json) : core::Result<BareMessage>(std::unexpected(json.error()));
    if (!header) {
        log().error("parsing message: {}", header.error());
        send(ErrorMessage(
            NO_OP_ID, "invalid-command",
            fmt::format("failed to parse message: {} (data: {})", header.error(), bytes)));
        return;
    }
    const std::string& opId = header->OpId;
    const std::string& type = header->Type;
    log().debug("REC: {} {}", opId, type);

    auto context = addCancelContext(opId);
    CancelContextEntry entry{[&] {
        log().debug("Deleting cancel context for {}", opId);
        removeCancelContext(opId, context);
        context->cancel();
    }};

    if (type == "ping") {
        send(AcceptMessage(opId));
    } else if (type == "accept") {
        // The launcher's acknowledgements need no answer.
    } else if (type == "command") {
        parseAndReplyCommand(*this, *json, context);
    } else if (type == "shutdown") {
        send(AcceptMessage(opId));
        log().info("Shutting down");
        quit({});
    } else {
        log().warning("Unrecognized message type: {}", type);
        send(
            ErrorMessage(NO_OP_ID, "unrecognized-message", fmt::format("type received: {}", type)));
    }
}

}  // namespace zarn_daemon
