// The account backend's replies: a body either decodes into the records or is refused; nesting
// past the limit never reaches the JSON reader, and a decoded field is the body's own string.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/core/json_depth.hpp"
#include "common/zelmapi/records.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!core::CheckJsonDepth(text)) return 0;
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) return 0;

    zelmapi::UrlDetails details;
    if (zelmapi::fromJson(body, details) && body.is_object() && body.contains("ttl") &&
        body["ttl"].is_string()) {
        fuzz::check(details.Ttl == body["ttl"].get<std::string>(), "the ttl is not the body's own");
    }
    zelmapi::authReply reply;
    (void)zelmapi::fromJson(body, reply);
    return 0;
}
