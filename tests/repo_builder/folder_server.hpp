#pragma once
// Serves a folder over HTTP under /base on a free 127.0.0.1 port until destroyed, recording the
// paths it was asked for. Tests use it as a plain HTTP repository.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/test_server.hpp"

namespace repo_builder {

class FolderServer {
public:
    // Called with the path of every request before it is answered (on the server's thread), so
    // that a test can act at a precise moment of a client's work.
    using RequestHook = std::function<void(const std::string& path)>;

    explicit FolderServer(const std::filesystem::path& folder, RequestHook hook = {})
        : hook_(std::move(hook)) {
        http_.server.set_mount_point("/base", folder.string());
        http_.server.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response&) {
                if (hook_) hook_(req.path);
                return httplib::Server::HandlerResponse::Unhandled;
            });
        http_.server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lock(mutex_);
            requests_.push_back(req.path);
        });
        http_.start();
    }

    std::string url() const { return http_.url("/base"); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    RequestHook hook_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    // Last: stopped and joined first, while the members its handlers use still exist.
    testing_support::TestServer http_;
};

}  // namespace repo_builder
