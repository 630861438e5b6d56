/*
 * Sends step messages and a live counter either to the terminal's status output or to a plain line
 * sink. A Meter keeps the raw status pointer of the Progress it is given, so that output has to
 * outlive the meter. Threads change the counts under the mutex and then call draw, which formats
 * and shows the line; without a status output the counts are still kept but nothing is drawn.
 */
#include "publisher/progress.hpp"

#include <fmt/format.h>

#include "common/progress/progress.hpp"
#include "common/terminal/status_line.hpp"

namespace publisher {

namespace {

constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);

}  // namespace

Progress::Progress(std::shared_ptr<terminal::StatusLineOutput> status)
    : status_(std::move(status)) {}

void Progress::operator()(std::string_view line) const {
    if (status_) {
        status_->write(std::string(line) + '\n');
    } else if (lines_) {
        lines_(line);
    }
}

Meter::Meter(const Progress& progress, std::string what, std::size_t total, std::int64_t totalBytes)
    : status_(progress.status()), what_(std::move(what)), total_(total), totalBytes_(totalBytes) {
    draw(true);
}

Meter::~Meter() {
    if (status_ != nullptr) status_->clear();
}

// The inner scope releases the mutex before draw, which locks it again and would deadlock
// otherwise.
void Meter::done(std::int64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        ++done_;
        bytes_ += bytes;
    }
    draw(false);
}

void Meter::detail(std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (detail_ == text) return;
        detail_ = std::move(text);
    }
    draw(false);
}

std::string Meter::text() const {
    std::lock_guard lock(mutex_);
    return textLocked();
}

std::string Meter::textLocked() const {
    std::string line = fmt::format("{} {}/{}", what_, done_, total_);
    if (totalBytes_ > 0) {
        line += fmt::format(" | {} / {}", progress::FormatBytes(bytes_),
                            progress::FormatBytes(totalBytes_));
    }
    if (!detail_.empty()) line += " | " + detail_;
    return line;
}

void Meter::draw(bool force) {
    if (status_ == nullptr) return;
    // Drawn under the lock, so that an older count is never drawn over a newer one.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The last item passes the time limit: with a total of 3, a third item finished 5 ms after the
    // second is still drawn.
    if (!force && done_ != total_ && now - drawn_ < REDRAW_EVERY) return;
    drawn_ = now;
    status_->show(textLocked());
}

}  // namespace publisher
