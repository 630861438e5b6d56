#pragma once
// The operations file of a patch: one "<letter>:<path>" line per operation, applied in order.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace archive {

// What a line does, by its letter: c, d, n, p, s. Any other letter is Unknown; such lines are
// read and kept, and the engine skips them.
enum class OperationKind { CreateDirectory, Delete, NewFile, Patch, Symlink, Unknown };

OperationKind KindOf(std::string_view type);

struct FileOperation {
    std::string Type;  // the letter as the line has it
    std::string FilePath;

    OperationKind Kind() const;
    // "<type>: <path>".
    std::string String() const;
};

// The longest line the operations file may hold, line feed included.
inline constexpr std::size_t MAX_OPERATION_LINE = 64 * 1024;

// Splits the text into lines (LF ends a line, a CR before it is dropped). Fails when a line is
// longer than MAX_OPERATION_LINE.
core::Result<std::vector<std::string>> SplitOperationLines(std::string_view text);

// Reads one line: exactly one ":" separates the operation from the path, both trimmed of white
// space. Anything else fails with "invalid operation line: <line>".
core::Result<FileOperation> ParseOperationLine(std::string_view line);

// One line read in place: views into the text, valid as long as the text.
struct OperationLine {
    std::string_view Type;
    std::string_view FilePath;

    OperationKind Kind() const { return KindOf(Type); }
};

// Reads the whole operations file; the first bad line ends it with that line's error. Lines whose
// operation is none of the known letters are kept (the engine skips them).
core::Result<std::vector<FileOperation>> ParseOperations(std::string_view text);

// ParseOperations without a copy of any line, for the operations files of large patches: `visit`
// sees every line in order, once no line of the text is over the limit; the first error, of a
// line or of `visit`, ends the walk and is returned.
core::Status ForEachOperation(std::string_view text,
                              const std::function<core::Status(const OperationLine&)>& visit);

}  // namespace archive
