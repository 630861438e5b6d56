/*
 * Turns the text of an operations file into FileOperation values, in the order of the lines.
 * ParseOperations splits the whole text before it parses the first line, so an overlong line
 * anywhere is reported ahead of a malformed one. On an error no partial list is returned.
 */
#include "common/archive/operations.hpp"

#include <fmt/format.h>

namespace archive {

namespace {

std::string_view trimSpace(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

// The match is exact and case-sensitive: "N" or an empty type is Unknown.
OperationKind FileOperation::Kind() const {
    if (Type == "c") return OperationKind::CreateDirectory;
    if (Type == "d") return OperationKind::Delete;
    if (Type == "n") return OperationKind::NewFile;
    if (Type == "p") return OperationKind::Patch;
    if (Type == "s") return OperationKind::Symlink;
    return OperationKind::Unknown;
}

std::string FileOperation::String() const {
    return fmt::format("{}: {}", Type, FilePath);
}

// A final line without a line feed still counts; a line feed at the very end does not start
// another, empty line.
core::Result<std::vector<std::string>> SplitOperationLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        const bool terminated = end != std::string_view::npos;
        // The end of the text stands in for the line feed, so an unterminated last line is also
        // held to 65535 bytes of content.
        if (!terminated) end = text.size();
        // The limit counts the line feed too.
        if (end - start + 1 > MAX_OPERATION_LINE) {
            return core::fail("reading operations: line longer than {} bytes", MAX_OPERATION_LINE);
        }
        std::string_view line = text.substr(start, end - start);
        // An unterminated last line keeps its CR here; ParseOperationLine trims it later.
        if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

core::Result<FileOperation> ParseOperationLine(std::string_view line) {
    const auto colon = line.find(':');
    // A path can therefore hold no colon: "n:a:b" fails, and so does an empty line, while "n: a/b
    // " gives "n" and "a/b".
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
        return core::fail("invalid operation line: {}", line);
    }
    return FileOperation{std::string(trimSpace(line.substr(0, colon))),
                         std::string(trimSpace(line.substr(colon + 1)))};
}

core::Result<std::vector<FileOperation>> ParseOperations(std::string_view text) {
    auto lines = SplitOperationLines(text);
    if (!lines) return std::unexpected(lines.error());
    std::vector<FileOperation> operations;
    operations.reserve(lines->size());
    for (const auto& line : *lines) {
        auto op = ParseOperationLine(line);
        if (!op) return std::unexpected(op.error());
        operations.push_back(std::move(*op));
    }
    return operations;
}

}  // namespace archive
