#include "common/terminal/status_line.hpp"

#include <algorithm>

namespace terminal {

std::string fitToWidth(std::string_view text, int columns) {
    const auto room = static_cast<std::size_t>(std::max(1, columns - 1));
    return std::string(text.substr(0, std::min(text.size(), room)));
}

StatusLineOutput::StatusLineOutput(std::FILE* stream, std::function<int()> columns)
    : stream_(stream), columns_(std::move(columns)) {}

// Overwrites the status line with blanks and returns to its start; plain carriage returns and
// spaces work on every terminal, escape sequences not on every console.
void StatusLineOutput::erase() {
    if (shown_.empty()) return;
    std::string blank = "\r";
    blank.append(shown_.size(), ' ');
    blank += '\r';
    std::fwrite(blank.data(), 1, blank.size(), stream_);
}

void StatusLineOutput::draw() {
    if (shown_.empty()) return;
    std::fwrite("\r", 1, 1, stream_);
    std::fwrite(shown_.data(), 1, shown_.size(), stream_);
}

void StatusLineOutput::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    erase();
    std::fwrite(line.data(), 1, line.size(), stream_);
    draw();
    std::fflush(stream_);
}

void StatusLineOutput::show(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::string fitted = fitToWidth(text, columns_());
    if (fitted == shown_) return;
    // A shorter line is padded over the longer one it replaces.
    std::string next = fitted;
    if (next.size() < shown_.size()) next.append(shown_.size() - next.size(), ' ');
    std::fwrite("\r", 1, 1, stream_);
    std::fwrite(next.data(), 1, next.size(), stream_);
    shown_ = std::move(fitted);
    if (next.size() > shown_.size()) draw();
    std::fflush(stream_);
}

void StatusLineOutput::clear() {
    std::lock_guard lock(mutex_);
    erase();
    shown_.clear();
    std::fflush(stream_);
}

}  // namespace terminal
