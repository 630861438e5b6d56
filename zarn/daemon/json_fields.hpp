#pragma once
// Reading incoming JSON into records. A key fills the field whose key it equals, or else the
// field whose key it equals regardless of letter case; unknown keys are ignored, absent ones
// leave the field as it was, and a value of the wrong type is an error. Error texts name the
// field and the types, never the value, so no secret of a message reaches a log line.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/core/error.hpp"
#include "zarn/daemon/protocol.hpp"

namespace zarn_daemon {

// Objects and arrays may nest this deep in an incoming message.
inline constexpr std::size_t MAX_JSON_NESTING = 16;

// One JSON value (white space after it allowed), within the nesting limit; the limit is checked
// before any parser sees the text.
core::Result<Json> ParseJson(std::string_view text);

// A field that reads a JSON string, a boolean, or any value kept as it is (null counts as
// absent).
using FieldTarget = std::variant<std::string*, bool*, std::optional<Json>*>;
struct Field {
    std::string_view key;
    FieldTarget target;
};

// Fills the fields from a JSON object.
core::Status DecodeFields(const Json& object, std::span<const Field> fields);

}  // namespace zarn_daemon
