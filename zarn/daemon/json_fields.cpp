#include "zarn/daemon/json_fields.hpp"

#include "common/core/json_depth.hpp"
#include "common/core/text.hpp"
#include "common/core/try.hpp"

namespace zarn_daemon {

core::Result<Json> ParseJson(std::string_view text) {
    if (auto ok = core::CheckJsonDepth(text, MAX_JSON_NESTING); !ok) {
        return std::unexpected(ok.error());
    }
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return core::fail("unexpected end of JSON input");
    }
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        // The parser's own text quotes the input, which may hold a password.
        return core::fail("invalid JSON at byte {}", e.byte);
    } catch (const Json::exception&) {
        // Number overflow, as in 1e999, arrives here because the parser reports it as
        // out_of_range, not parse_error.
        return core::fail("invalid JSON");
    }
}

namespace {

core::Error wrongType(std::string_view key, std::string_view expected, const Json& value) {
    return core::errorf("field {}: expected {}, found {}", key, expected, value.type_name());
}

core::Status assign(const Field& field, const Json& value) {
    if (auto* raw = std::get_if<std::optional<Json>*>(&field.target)) {
        if (value.is_null()) {
            (*raw)->reset();
        } else {
            **raw = value;
        }
        return {};
    }
    // For string and boolean targets null means unchanged, whereas a raw target is cleared above.
    if (value.is_null()) return {};
    if (auto* text = std::get_if<std::string*>(&field.target)) {
        if (!value.is_string()) return std::unexpected(wrongType(field.key, "string", value));
        **text = value.get<std::string>();
        return {};
    }
    // bool* is the only alternative left, so the get_if below cannot yield null. A type added to
    // FieldTarget needs its own branch before this point.
    if (!value.is_boolean()) return std::unexpected(wrongType(field.key, "boolean", value));
    **std::get_if<bool*>(&field.target) = value.get<bool>();
    return {};
}

const Field* match(std::string_view key, std::span<const Field> fields) {
    // The exact pass covers the whole table first, so an earlier entry differing only in case
    // cannot take the key.
    for (const Field& field : fields) {
        if (field.key == key) return &field;
    }
    for (const Field& field : fields) {
        if (core::equalsIgnoringCase(field.key, key)) return &field;
    }
    return nullptr;
}

}  // namespace

core::Status DecodeFields(const Json& object, std::span<const Field> fields) {
    if (!object.is_object()) {
        return core::fail("expected a JSON object, found {}", object.type_name());
    }
    for (const auto& [key, value] : object.items()) {
        const Field* field = match(key, fields);
        if (field == nullptr) continue;
        TRY(assign(*field, value));
    }
    return {};
}

}  // namespace zarn_daemon
