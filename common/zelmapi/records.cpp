#include "common/zelmapi/records.hpp"

#include "common/core/try.hpp"

namespace zelmapi {

namespace {

// Checks that a document can fill a record: an object, or null for "nothing".
core::Status expectObject(const nlohmann::json& body, std::string_view record) {
    if (body.is_object() || body.is_null()) return {};
    return core::fail("cannot decode a JSON {} into {}", body.type_name(), record);
}

core::Status readString(const nlohmann::json& body, const char* key, std::string& out) {
    auto it = body.find(key);
    // Leaves out as it was instead of clearing it, so a record that is decoded into twice can keep
    // values from the first document.
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) {
        return core::fail("cannot decode a JSON {} into the string field \"{}\"", it->type_name(),
                          key);
    }
    out = it->get<std::string>();
    return {};
}

}  // namespace

core::Status fromJson(const nlohmann::json& body, sessionSection& out) {
    if (auto ok = expectObject(body, "the session"); !ok || body.is_null()) return ok;
    for (auto [key, field] :
         {std::pair{"userid", &out.userid}, std::pair{"namespace", &out.nspace},
          std::pair{"token", &out.token}, std::pair{"timestamp", &out.timestamp}}) {
        TRY(readString(body, key, *field));
    }
    return {};
}

core::Status fromJson(const nlohmann::json& body, authReply& out) {
    if (auto ok = expectObject(body, "the login reply"); !ok || body.is_null()) return ok;
    TRY(readString(body, "result", out.result));
    auto session = body.find("session");
    if (session == body.end()) return {};
    return fromJson(*session, out.session);
}

core::Status fromJson(const nlohmann::json& body, UrlDetails& out) {
    if (auto ok = expectObject(body, "the signing reply"); !ok || body.is_null()) return ok;
    for (auto [key, field] : {std::pair{"append", &out.Append}, std::pair{"prepend", &out.Prepend},
                              std::pair{"ttl", &out.Ttl}}) {
        TRY(readString(body, key, *field));
    }
    return {};
}

}  // namespace zelmapi
