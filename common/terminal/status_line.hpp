#pragma once
// The log output for a terminal that keeps one status line below the log lines, as package
// managers do: a log line takes the status line's place and the status line is drawn again
// below it. Without a status line shown, lines are written exactly as to standard output.

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "orvane-log/log.hpp"

namespace terminal {

class StatusLineOutput : public orvane_log::Output {
public:
    // `columns` tells the terminal's width at the moment of drawing.
    explicit StatusLineOutput(std::FILE* stream, std::function<int()> columns);

    void write(std::string_view line) override;
    // Shows `text` as the status line, cut to the terminal's width.
    void show(std::string_view text);
    // Removes the status line; the cursor is left at the start of the empty line.
    void clear();

private:
    void erase();
    void draw();

    std::mutex mutex_;
    std::FILE* stream_;
    std::function<int()> columns_;
    std::string shown_;  // what is on the screen now
};

// `text` cut so that it fits in `columns` columns without wrapping (one column is left free,
// since some terminals wrap when the last column is written). Counts bytes: the text is ASCII.
std::string fitToWidth(std::string_view text, int columns);

}  // namespace terminal
