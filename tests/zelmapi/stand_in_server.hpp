#pragma once
// An in-process HTTP server on 127.0.0.1 for the account client's and the CDN fetcher's tests.
// It records every request as it arrived (method, raw target, headers, body, peer port) and
// answers through a responder that each test sets. It stops when it is destroyed.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
}
namespace testing_support {
template <class Server>
class BasicTestServer;
}

namespace test_backend {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::string path;    // path without the query, not decoded
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    int remotePort = 0;

    // The value of a header (names compared without regard to case), or none.
    std::optional<std::string> header(const std::string& name) const;
    // The name of a header exactly as it was sent, or none.
    std::optional<std::string> headerNameAsSent(const std::string& name) const;
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

class StandInServer {
public:
    using Responder = std::function<CannedReply(const RecordedRequest&)>;

    explicit StandInServer(Responder responder = {});
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    int port() const;

    void setResponder(Responder responder);
    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;

private:
    CannedReply answer(const RecordedRequest& request);

    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<RecordedRequest> requests_;
    // Last: stopped and joined first, while the members its handler uses still exist.
    std::unique_ptr<testing_support::BasicTestServer<httplib::Server>> http_;
};

}  // namespace test_backend
