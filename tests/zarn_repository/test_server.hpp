#pragma once
// An HTTP server on 127.0.0.1 for the fetcher tests; it runs on its own thread and stops when the
// test's server object goes away.

#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>

namespace testing_support {

class TestServer {
public:
    TestServer() {
        // Enough threads that the server never limits how many downloads run at once.
        server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    }
    ~TestServer() { stop(); }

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
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    httplib::Server server;

private:
    int port_ = 0;
    std::thread thread_;
};

}  // namespace testing_support
