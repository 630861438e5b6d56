#pragma once
// How messages travel on the stream: one line per message. An outgoing line is the Base64 of the
// compact JSON text with a line feed after it, then a raw line feed. An incoming line (without
// its line feed and one carriage return before it) is standard Base64 with padding; line breaks
// inside are skipped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "zarn/daemon/protocol.hpp"

namespace zarn_daemon {

// An incoming line with its line feed must fit in this many bytes.
inline constexpr std::size_t MAX_LINE_BYTES = 65536;

// The bytes that go on the stream for one message.
std::string EncodeLine(const Message& message);

// The Base64 text of an incoming line decoded; fails with "illegal base64 data at input byte N".
core::Result<std::string> DecodeLine(std::string_view line);

// Splits received bytes into lines.
class LineBuffer {
public:
    void append(std::string_view bytes);

    // The next complete line, without its line feed and one carriage return before it; nothing
    // when no complete line is buffered. Fails when a line does not fit in MAX_LINE_BYTES.
    core::Result<std::optional<std::string>> next();

    // At the end of the stream: the last line when it had no line feed.
    std::optional<std::string> rest();

private:
    std::string buffer_;
    std::size_t start_ = 0;  // where the first line not yet taken begins
};

}  // namespace zarn_daemon
