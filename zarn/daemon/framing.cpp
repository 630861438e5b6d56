#include "zarn/daemon/framing.hpp"

#include <cstdint>
#include <vector>

#include <botan/base64.h>

namespace zarn_daemon {

namespace {

bool isBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

core::Error illegalAt(std::size_t position) {
    return core::errorf("illegal base64 data at input byte {}", position);
}

std::string withoutLineEnd(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::string EncodeLine(const Message& message) {
    const std::string text = WireJson(message.ToJson()) + "\n";
    return Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) +
           "\n";
}

core::Result<std::string> DecodeLine(std::string_view line) {
    // The decoder below would accept a missing padding; the protocol does not, so the text is
    // checked here first: letters of the standard alphabet, then at most two "=" that complete
    // the last group of four.
    std::string compact;
    compact.reserve(line.size());
    std::size_t padding = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            if (++padding > 2) return std::unexpected(illegalAt(i));
        } else if (!isBase64Letter(c) || padding > 0) {
            return std::unexpected(illegalAt(i));
        }
        compact += c;
    }
    if (compact.size() % 4 != 0) return std::unexpected(illegalAt(line.size()));
    if (compact.empty()) return std::string();
    std::vector<std::uint8_t> bytes(Botan::base64_decode_max_output(compact.size()));
    const std::size_t written = Botan::base64_decode(bytes.data(), compact, false);
    return std::string(reinterpret_cast<const char*>(bytes.data()), written);
}

void LineBuffer::append(std::string_view bytes) {
    // Taken lines are dropped in one go, not one by one, so that many short lines cost no more
    // than one copy of the buffer.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

core::Result<std::optional<std::string>> LineBuffer::next() {
    const std::size_t end = buffer_.find('\n', start_);
    const std::size_t length = (end == std::string::npos ? buffer_.size() : end) - start_;
    if (length >= MAX_LINE_BYTES) {
        return core::fail("line longer than {} bytes", MAX_LINE_BYTES - 1);
    }
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(start_, length);
    start_ = end + 1;
    return withoutLineEnd(std::move(line));
}

std::optional<std::string> LineBuffer::rest() {
    if (start_ >= buffer_.size()) return std::nullopt;
    std::string line = buffer_.substr(start_);
    buffer_.clear();
    start_ = 0;
    return withoutLineEnd(std::move(line));
}

}  // namespace zarn_daemon
