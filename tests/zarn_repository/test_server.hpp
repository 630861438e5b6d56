#pragma once
// An HTTP or HTTPS server on 127.0.0.1 for the fetcher tests; it runs on its own thread and stops
// when the test's server object goes away.

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <httplib.h>

namespace testing_support {

// `Server` is httplib::Server, or httplib::SSLServer for https (built from a certificate and key).
template <class Server>
class BasicTestServer {
public:
    template <class... Args>
    explicit BasicTestServer(Args&&... args) : server(std::forward<Args>(args)...) {
        // Enough threads that the server never limits how many downloads run at once.
        server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    }
    ~BasicTestServer() { stop(); }

    // Call after the routes are registered.
    void start() {
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        if (thread_.joinable()) {
            server.stop();
            thread_.join();
        }
    }
    std::string url(const std::string& path = "") const {
        const char* scheme = std::is_same_v<Server, httplib::Server> ? "http" : "https";
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    Server server;

private:
    int port_ = 0;
    std::thread thread_;
};

using TestServer = BasicTestServer<httplib::Server>;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// Only where cpp-httplib has TLS (the Windows build's has none).
using TlsTestServer = BasicTestServer<httplib::SSLServer>;
#endif

}  // namespace testing_support
