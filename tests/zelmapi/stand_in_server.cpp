#include "tests/zelmapi/stand_in_server.hpp"

#include <strings.h>
#include <stdexcept>

#include <httplib.h>

namespace test_backend {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::headerNameAsSent(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return key;
    }
    return std::nullopt;
}

StandInServer::StandInServer(Responder responder)
    : server_(std::make_unique<httplib::Server>()), responder_(std::move(responder)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.target = req.target;
        recorded.path = req.target.substr(0, req.target.find('?'));
        recorded.body = req.body;
        recorded.remotePort = req.remote_port;
        for (const auto& [key, value] : req.headers) {
            // The server adds these itself; they were not sent.
            if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
                key == "LOCAL_PORT") {
                continue;
            }
            recorded.headers.emplace_back(key, value);
        }
        CannedReply reply = answer(recorded);
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType.c_str());
    };
    const char* any = ".*";
    server_->Get(any, handle);
    server_->Put(any, handle);
    server_->Post(any, handle);
    server_->Delete(any, handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a test server on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Requests sent before the loop runs would wait in the listen backlog anyway; waiting here
    // only keeps the first test from racing the thread's start.
    while (!server_->is_running()) std::this_thread::yield();
}

StandInServer::~StandInServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string StandInServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void StandInServer::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<RecordedRequest> StandInServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t StandInServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

CannedReply StandInServer::answer(const RecordedRequest& request) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        responder = responder_;
    }
    if (!responder) return CannedReply{404, "{}"};
    return responder(request);
}

}  // namespace test_backend
