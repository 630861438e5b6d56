#pragma once
// Reads text line by line from a source of byte blocks, without holding more than one block and
// one line in memory. A line ends at LF; a CR right before the LF (or at the very end of the
// text) is dropped. A line may be at most MAX_LINE_LENGTH bytes long with its terminator.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace manifest {

inline constexpr std::size_t MAX_LINE_LENGTH = 64 * 1024;

class LineReader {
public:
    // Fills the buffer with up to `size` bytes and returns how many it wrote; 0 at the end.
    using BlockSource = std::function<core::Result<std::size_t>(char* buffer, std::size_t size)>;

    explicit LineReader(BlockSource source);

    // The next line (valid until the next call), std::nullopt at the end of the text, or the
    // error of the source or of an over-long line.
    core::Result<std::optional<std::string_view>> next();

    // The 1-based number of the line last returned.
    std::size_t lineNumber() const { return lineNumber_; }

private:
    BlockSource source_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    std::size_t lineNumber_ = 0;
};

}  // namespace manifest
