// The operations file of a patch: every line becomes one operation with a trimmed letter and
// path, neither holding the separator, or the whole file is refused.

#include <cstdint>
#include <string_view>

#include "common/archive/operations.hpp"
#include "fuzz/check.hpp"

namespace {

bool trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    return text.empty() || (!blank(text.front()) && !blank(text.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto operations = archive::ParseOperations(text);
    auto lines = archive::SplitOperationLines(text);
    if (!operations) return 0;
    fuzz::check(lines.has_value(), "operations read from text whose lines do not split");
    fuzz::check(operations->size() == lines->size(), "not one operation per line");
    for (const auto& op : *operations) {
        fuzz::check(op.Type.find(':') == std::string::npos, "an operation letter holds ':'");
        fuzz::check(op.FilePath.find(':') == std::string::npos, "an operation path holds ':'");
        fuzz::check(trimmed(op.Type) && trimmed(op.FilePath), "an operation is not trimmed");
    }
    return 0;
}
