#pragma once
// A stand-in for the launcher: a TCP server on 127.0.0.1 (a free port) that accepts one daemon,
// sends it Base64 JSON lines and collects what the daemon writes.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

namespace daemon_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One line the daemon wrote.
struct Received {
    std::string line;     // as it came, without the final raw line feed
    std::string decoded;  // its Base64 decoded
    Json json;            // the decoded text parsed (null when it is no JSON)
};

class Launcher {
public:
    Launcher();
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    int port() const { return port_; }

    // Waits until a daemon has connected.
    bool waitForConnection(std::chrono::milliseconds timeout = 10s);

    // A message as the launcher frames it: Base64 of the JSON text, then a line feed.
    void send(const Json& message);
    // Bytes exactly as given.
    void sendRaw(std::string_view bytes);
    // Ends the connection (the daemon sees the end of its stream).
    void close();

    // The next line the daemon wrote, or nothing when none comes in time or the stream ended.
    std::optional<Received> receive(std::chrono::milliseconds timeout = 10s);
    // Lines until one satisfies `last` (included); stops early when none comes in time.
    std::vector<Received> receiveUntil(const std::function<bool(const Json&)>& last,
                                       std::chrono::milliseconds timeout = 20s);
    // True once the daemon has closed its side.
    bool waitForEnd(std::chrono::milliseconds timeout = 10s);

    // Conveniences for the usual messages.
    static Json message(std::string opId, std::string type);
    static Json command(std::string opId, std::string commandType, std::optional<Json> data);

private:
    void serve();

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::socket socket_;
    int port_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    bool stopping_ = false;  // the destructor runs: an accepted connection is its wake-up call
    bool ended_ = false;
    std::deque<Received> lines_;
    std::jthread reader_;
};

// The final message of a command: done, cancelled, error or info with this opId.
std::function<bool(const Json&)> finalFor(const std::string& opId);

}  // namespace daemon_test
