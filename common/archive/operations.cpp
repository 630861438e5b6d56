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

// Calls `line` for every line of the text (LF ends a line, a CR before it is dropped) and stops
// at its first error. A final line without a line feed still counts; a line feed at the very
// end does not start another, empty line.
core::Status forEachLine(std::string_view text,
                         const std::function<core::Status(std::string_view)>& line) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        const bool terminated = end != std::string_view::npos;
        if (!terminated) end = text.size();
        // The limit counts the line feed too.
        if (end - start + 1 > MAX_OPERATION_LINE) {
            return core::fail("reading operations: line longer than {} bytes", MAX_OPERATION_LINE);
        }
        std::string_view current = text.substr(start, end - start);
        if (terminated && !current.empty() && current.back() == '\r') current.remove_suffix(1);
        if (auto done = line(current); !done) return done;
        start = end + 1;
    }
    return {};
}

core::Result<OperationLine> readLine(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
        return core::fail("invalid operation line: {}", line);
    }
    return OperationLine{trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1))};
}

}  // namespace

OperationKind KindOf(std::string_view type) {
    if (type == "c") return OperationKind::CreateDirectory;
    if (type == "d") return OperationKind::Delete;
    if (type == "n") return OperationKind::NewFile;
    if (type == "p") return OperationKind::Patch;
    if (type == "s") return OperationKind::Symlink;
    return OperationKind::Unknown;
}

OperationKind FileOperation::Kind() const {
    return KindOf(Type);
}

std::string FileOperation::String() const {
    return fmt::format("{}: {}", Type, FilePath);
}

core::Result<std::vector<std::string>> SplitOperationLines(std::string_view text) {
    std::vector<std::string> lines;
    auto split = forEachLine(text, [&](std::string_view line) -> core::Status {
        lines.emplace_back(line);
        return {};
    });
    if (!split) return std::unexpected(split.error());
    return lines;
}

core::Result<FileOperation> ParseOperationLine(std::string_view line) {
    auto read = readLine(line);
    if (!read) return std::unexpected(read.error());
    return FileOperation{std::string(read->Type), std::string(read->FilePath)};
}

// A line over the limit is reported before any bad line, wherever the two stand.
core::Status ForEachOperation(std::string_view text,
                              const std::function<core::Status(const OperationLine&)>& visit) {
    if (auto readable = forEachLine(text, [](std::string_view) -> core::Status { return {}; });
        !readable) {
        return readable;
    }
    return forEachLine(text, [&](std::string_view line) -> core::Status {
        auto read = readLine(line);
        if (!read) return std::unexpected(read.error());
        return visit(*read);
    });
}

core::Result<std::vector<FileOperation>> ParseOperations(std::string_view text) {
    std::vector<FileOperation> operations;
    auto parsed = ForEachOperation(text, [&](const OperationLine& op) -> core::Status {
        operations.push_back({std::string(op.Type), std::string(op.FilePath)});
        return {};
    });
    if (!parsed) return std::unexpected(parsed.error());
    return operations;
}

}  // namespace archive
