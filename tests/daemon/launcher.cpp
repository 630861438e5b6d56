/*
 * Plays the server end of a daemon's connection with blocking calls on two threads. The reader
 * thread accepts one connection, cuts its bytes into lines, decodes them and queues them, while
 * the test's thread sends messages and takes lines from the queue. The threads meet in
 * mutex-guarded flags and that queue, with one condition variable to announce changes. Wait for
 * the connection before sending: a write on a socket not yet open fails, and its error is dropped.
 */
#include "tests/daemon/launcher.hpp"

#include <botan/base64.h>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

namespace daemon_test {

namespace {

std::string base64(std::string_view text) {
    return Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Text that is no Base64 gives an empty string, so a bad line reaches the test as data instead of
// ending the reader thread with an exception.
std::string unbase64(const std::string& text) {
    try {
        auto bytes = Botan::base64_decode(text);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

Launcher::Launcher() : acceptor_(io_), socket_(io_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last: the thread accepts at once, so the acceptor must already listen, and port_ is
    // written before a second thread exists.
    reader_ = std::jthread([this] { serve(); });
}

Launcher::~Launcher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // A blocked accept wakes for a connection of our own, which serve() drops (shutting the
    // listening socket down wakes it on Linux only, closing it on Windows only). A blocked read
    // wakes once the daemon sees the end of our side and closes its own.
    asio::error_code ignored;
    asio::ip::tcp::socket waker(io_);
    (void)waker.connect(acceptor_.local_endpoint(), ignored);
    (void)socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    reader_.join();
}

void Launcher::serve() {
    asio::error_code ec;
    (void)acceptor_.accept(socket_, ec);  // ec tells
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ended_ = true;
            changed_.notify_all();
            return;
        }
        connected_ = !ec;
        ended_ = static_cast<bool>(ec);
    }
    changed_.notify_all();
    if (ec) return;
    asio::streambuf buffer;
    for (;;) {
        const std::size_t n = asio::read_until(socket_, buffer, '\n', ec);
        if (ec) break;
        // n counts the line feed, so a lone line feed (n = 1) gives an empty line. The buffer may
        // hold more than n bytes; consume(n) leaves those for the next round.
        std::string line(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n) - 1);
        buffer.consume(n);
        Received received{line, unbase64(line), Json()};
        received.json = Json::parse(received.decoded, nullptr, false);
        if (received.json.is_discarded()) received.json = Json();
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(received));
        changed_.notify_all();
    }
    // Set after the last push, so receive() still hands out queued lines before it reports the
    // end. Trailing bytes without a line feed are dropped.
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

bool Launcher::waitForConnection(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connected_ || ended_; }) && connected_;
}

void Launcher::send(const Json& message) {
    sendRaw(base64(message.dump()) + "\n");
}

void Launcher::sendRaw(std::string_view bytes) {
    asio::error_code ignored;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ignored);
}

void Launcher::close() {
    // Only the sending side is shut, so serve() still collects what the daemon writes afterwards.
    asio::error_code ignored;
    (void)socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

std::optional<Received> Launcher::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; }) ||
        lines_.empty()) {
        return std::nullopt;
    }
    Received next = std::move(lines_.front());
    lines_.pop_front();
    return next;
}

std::vector<Received> Launcher::receiveUntil(const std::function<bool(const Json&)>& last,
                                             std::chrono::milliseconds timeout) {
    std::vector<Received> all;
    // One deadline covers all the lines: with 20 s and a first line after 5 s, 15 s remain. Once
    // it has passed, only lines already queued come out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto next = receive(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
        all.push_back(std::move(*next));
        if (last(all.back().json)) break;
    }
    return all;
}

bool Launcher::waitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

Json Launcher::message(std::string opId, std::string type) {
    return Json{{"opId", std::move(opId)}, {"type", std::move(type)}};
}

Json Launcher::command(std::string opId, std::string commandType, std::optional<Json> data) {
    Json payload{{"type", std::move(commandType)}};
    if (data) payload["data"] = std::move(*data);
    Json json = message(std::move(opId), "command");
    json["data"] = std::move(payload);
    return json;
}

std::function<bool(const Json&)> finalFor(const std::string& opId) {
    return [opId](const Json& json) {
        // value() throws on anything but an object, and a line that was no JSON arrives here as
        // null, so the type is checked first.
        if (!json.is_object() || json.value("opId", "") != opId) return false;
        const std::string type = json.value("type", "");
        return type == "done" || type == "cancelled" || type == "error" || type == "info";
    };
}

}  // namespace daemon_test
