/*
 * Runs an HTTP server inside the test process that keeps a copy of each GET, PUT, POST or DELETE
 * request it handles and lets a replaceable callback choose the reply. The handler built in the
 * constructor turns the httplib request into a RecordedRequest and hands it to answer(), which
 * stores it before it asks the callback. The stored list and the callback are used by both the
 * handler and the test's own calls, so one mutex guards them.
 */
#include "tests/zelmapi/stand_in_server.hpp"

#include <strings.h>

#include "tests/support/test_server.hpp"

namespace test_backend {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // The first match wins, so a header sent twice yields its earlier value.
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
    : responder_(std::move(responder)), http_(std::make_unique<testing_support::TestServer>()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.target = req.target;
        // "/a?b=1" gives "/a"; with no '?', find returns npos and substr copies the whole target.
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
    // The routes are registered before start(), so no request can reach the server while it has
    // none.
    http_->server.Get(any, handle);
    http_->server.Put(any, handle);
    http_->server.Post(any, handle);
    http_->server.Delete(any, handle);
    http_->start();
}

StandInServer::~StandInServer() = default;

std::string StandInServer::baseUrl() const {
    return http_->url();
}

int StandInServer::port() const {
    return http_->port();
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
        // The lock covers only the append and the copy of the callback. Calling the copy after it
        // is released lets a responder call requests() or setResponder() without deadlocking.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        responder = responder_;
    }
    // A server built without a responder holds an empty std::function, and calling that would
    // throw.
    if (!responder) return CannedReply{404, "{}"};
    return responder(request);
}

}  // namespace test_backend
