#pragma once
// The JSON documents the account backend answers with, and how they are decoded: unknown keys
// are ignored, missing keys and null leave a field empty, a value of another JSON type fails.

#include <string>

#include <nlohmann/json.hpp>

#include "common/core/error.hpp"
#include "common/zelmapi/http.hpp"
#include "common/zelmapi/zelmapi.hpp"

namespace zelmapi {

struct sessionSection {
    std::string userid;
    std::string nspace;
    std::string token;
    std::string timestamp;
};

struct authReply {
    std::string result;
    sessionSection session;
};

core::Status fromJson(const nlohmann::json& body, sessionSection& out);
core::Status fromJson(const nlohmann::json& body, authReply& out);
core::Status fromJson(const nlohmann::json& body, UrlDetails& out);

// A decoder that fills `record`; the record must outlive the call that uses the decoder.
template <class T>
ReplyDecoder decodeInto(T& record) {
    return [&record](const nlohmann::json& body) { return fromJson(body, record); };
}

}  // namespace zelmapi
