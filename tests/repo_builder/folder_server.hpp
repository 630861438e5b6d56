#pragma once
// Serves a folder over HTTP under /base on a free 127.0.0.1 port until destroyed, recording the
// paths it was asked for. Tests use it as a plain HTTP repository.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

namespace repo_builder {

class FolderServer {
public:
    // Called with the path of every request before it is answered (on the server's thread), so
    // that a test can act at a precise moment of a client's work.
    using RequestHook = std::function<void(const std::string& path)>;

    explicit FolderServer(const std::filesystem::path& folder, RequestHook hook = {})
        : hook_(std::move(hook)) {
        server_.set_mount_point("/base", folder.string());
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            if (hook_) hook_(req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lock(mutex_);
            requests_.push_back(req.path);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FolderServer() {
        server_.stop();
        thread_.join();
    }
    FolderServer(const FolderServer&) = delete;
    FolderServer& operator=(const FolderServer&) = delete;

    std::string url() const { return fmt::format("http://127.0.0.1:{}/base", port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    RequestHook hook_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace repo_builder
