#pragma once
// One HTTP exchange with the account backend. Every call opens its own connection (no reuse, no
// proxy, 2-second connect time-out) and decodes the reply body as JSON whatever its status, so
// that the backend's error documents reach the caller as they are.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/error.hpp"

namespace zelmapi {

// The largest reply body accepted; the backend's replies are records of a few hundred bytes.
inline constexpr std::size_t MAX_REPLY_BYTES = 1024 * 1024;

// The raw reply of a call.
struct Response {
    std::string Body;
    long Code = 0;
};

// Header name and value pairs; names are sent in canonical capitalisation.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fills a reply record from the decoded body; a failure names what did not fit.
using ReplyDecoder = std::function<core::Status(const nlohmann::json& body)>;

// What a call yields: the reply when one arrived, the failure, and a text for the user that goes
// with the failure (empty on success).
struct CallResult {
    std::optional<Response> response;
    core::Status status;
    std::string detail;

    bool ok() const { return status.has_value(); }
};

// Sends `method` to `url` with the given headers and, when present, the payload encoded as
// indented JSON as the body. When `reply` is given, the body is decoded into it.
CallResult HttpCallAndReturn(std::string_view url, std::string_view method, const Headers& headers,
                             const std::optional<nlohmann::json>& payload,
                             const ReplyDecoder* reply);

inline CallResult HttpPut(std::string_view url, const Headers& headers,
                          const nlohmann::json& payload, const ReplyDecoder* reply) {
    return HttpCallAndReturn(url, "PUT", headers, payload, reply);
}

inline CallResult HttpGet(std::string_view url, const Headers& headers, const ReplyDecoder* reply) {
    return HttpCallAndReturn(url, "GET", headers, std::nullopt, reply);
}

// "Content-type" -> "Content-Type"; names with characters outside a header token stay unchanged.
std::string canonicalHeaderKey(std::string_view name);

// The URL with the password of its user information replaced, for error texts.
std::string redactedUrl(std::string_view url);

// The reply body as it may appear in a failure text: when it is a JSON document holding a
// "token" member anywhere, that member's value is hidden.
std::string redactedBody(std::string_view body);

}  // namespace zelmapi
