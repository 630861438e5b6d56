#pragma once
// The operations file of a patch: one "<letter>:<path>" line per operation, applied in order.

#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace archive {

// What a line does, by its letter: c, d, n, p, s. Any other letter is Unknown; such lines are
// read and kept, and the engine skips them.
enum class OperationKind { CreateDirectory, Delete, NewFile, Patch, Symlink, Unknown };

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

// Reads the whole operations file; the first bad line ends it with that line's error. Lines whose
// operation is none of the known letters are kept (the engine skips them).
core::Result<std::vector<FileOperation>> ParseOperations(std::string_view text);

}  // namespace archive
