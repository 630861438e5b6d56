#include "common/manifest/line_reader.hpp"

#include <cstring>

#include "common/core/try.hpp"

namespace manifest {

namespace {

// Twice the line limit, so that a partial line moved to the front always leaves room for a
// block at least as long as a whole line.
constexpr std::size_t BUFFER_SIZE = 2 * MAX_LINE_LENGTH;

std::string_view dropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

LineReader::LineReader(BlockSource source) : source_(std::move(source)), buffer_(BUFFER_SIZE) {}

core::Result<std::optional<std::string_view>> LineReader::next() {
    while (true) {
        const char* start = buffer_.data() + begin_;
        std::size_t available = end_ - begin_;
        if (const void* lf = std::memchr(start, '\n', available)) {
            std::size_t length = static_cast<const char*>(lf) - start;
            ++lineNumber_;
            if (length + 1 > MAX_LINE_LENGTH) {
                return core::fail("line {} is longer than {} bytes", lineNumber_, MAX_LINE_LENGTH);
            }
            begin_ += length + 1;
            return dropCR(std::string_view(start, length));
        }
        // Without a terminator in sight, a line that already fills the limit can only be too
        // long, whatever comes next.
        if (available >= MAX_LINE_LENGTH) {
            ++lineNumber_;
            return core::fail("line {} is longer than {} bytes", lineNumber_, MAX_LINE_LENGTH);
        }
        if (atEnd_) {
            if (available == 0) return std::optional<std::string_view>();
            ++lineNumber_;
            begin_ = end_;
            return dropCR(std::string_view(start, available));
        }
        if (begin_ > 0) {
            std::memmove(buffer_.data(), start, available);
            begin_ = 0;
            end_ = available;
        }
        TRY_ASSIGN(auto got, source_(buffer_.data() + end_, buffer_.size() - end_));
        if (got == 0) atEnd_ = true;
        end_ += got;
    }
}

}  // namespace manifest
