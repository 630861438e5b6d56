#pragma once
// A guard for JSON text from outside (repository documents, configuration files, server replies,
// daemon messages). The JSON library and our own decoders walk a document recursively, so text
// that nests arrays or objects deeply enough overflows the stack; checking the nesting on the
// raw text first, without recursion, turns that into a clear error before any parse.

#include <cstddef>
#include <string_view>

#include "common/core/error.hpp"

namespace core {

// The deepest nesting of arrays and objects any reader of outside JSON accepts. Real documents
// of this system nest well under 16 levels.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Fails with "JSON nesting deeper than <limit> levels" when the first JSON value of `text` nests
// arrays and objects deeper than `limit`. Text after the first value is not looked at; text that
// is not valid JSON is left for the parser to refuse.
Status CheckJsonDepth(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

}  // namespace core
