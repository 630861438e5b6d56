#pragma once
// Stand-ins for the content-delivery network and the account backend that signs its addresses:
// one in-process HTTP server on a free 127.0.0.1 port serves a repository folder under
// /files/testrepo and answers the backend's signing requests for the repository "testrepo".

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_server.hpp"

namespace repo_builder {

// A stand-in for the account backend that signs repository paths, and for the network that
// serves the signed addresses: "prepend" is the file's address on this server, "append" a query.
class CdnStandIn {
public:
    explicit CdnStandIn(const std::filesystem::path& repositoryRoot) {
        http_.server.set_mount_point("/files/testrepo", repositoryRoot.string());
        http_.server.Get(
            R"(/patch/repo/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex_);
                signedPaths_.push_back(req.matches[1]);
                authorizations_.push_back(req.get_header_value("Authorization"));
                nlohmann::json reply = {
                    {"prepend", fmt::format("{}/files/{}", url(), std::string(req.matches[1]))},
                    {"append", "?signature=ok"},
                    {"ttl", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count() +
                                           600)}};
                res.set_content(reply.dump(), "application/json");
            });
        http_.start();
    }
    std::string url() const { return http_.url(); }
    std::vector<std::string> signedPaths() {
        std::lock_guard lock(mutex_);
        return signedPaths_;
    }
    std::vector<std::string> authorizations() {
        std::lock_guard lock(mutex_);
        return authorizations_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> signedPaths_;
    std::vector<std::string> authorizations_;
    // Last: stopped and joined first, while the members its handlers use still exist.
    testing_support::TestServer http_;
};

}  // namespace repo_builder
