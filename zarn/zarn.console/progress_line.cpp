/*
 * Folds an operation's stage and file progress records into one view and draws it as a single
 * status line. Two threads each drain one queue, update the shared view under the mutex, then ask
 * for a redraw, which takes the same mutex to build the text. Both loops end when their queue
 * gives no more records, so the queues must be closed before the object is destroyed.
 */
#include "zarn/zarn.console/progress_line.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orvane-log/log.hpp"

namespace console {

namespace {

// The window the speed is measured over.
constexpr auto SPEED_WINDOW = std::chrono::seconds(3);
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);

}  // namespace

void ProgressView::onStage(const progress::PatchProgress& record, Clock::time_point) {
    // A new stage starts its byte count from zero, while the speed samples carry over so the rate
    // doesn't drop out between stages.
    if (record.StageName != stage_.StageName || record.StageCurrent != stage_.StageCurrent) {
        fileBytes_.clear();
        stageFileBytes_ = 0;
    }
    stage_ = record;
}

void ProgressView::onFile(const progress::FileProgress& record, Clock::time_point now) {
    std::int64_t& known = fileBytes_[record.Filename];
    // Completed is a running total per file: records of 100 and then 250 add 100 and 150. A fall
    // back to 50 lowers the stage sum by 200 but leaves moved_ alone, so the speed can't go
    // negative.
    const std::int64_t delta = record.Completed - known;
    known = record.Completed;
    stageFileBytes_ += delta;
    if (delta > 0) moved_ += delta;
    samples_.emplace_back(now, moved_);
    while (samples_.size() > 2 && now - samples_.front().first > SPEED_WINDOW) {
        samples_.pop_front();
    }
}

double ProgressView::speed() const {
    if (samples_.size() < 2) return 0;
    const auto& [firstAt, firstMoved] = samples_.front();
    const auto& [lastAt, lastMoved] = samples_.back();
    const double seconds = std::chrono::duration<double>(lastAt - firstAt).count();
    // Samples this close together would give a wildly swinging rate.
    if (seconds < 0.2) return 0;
    return static_cast<double>(lastMoved - firstMoved) / seconds;
}

std::string ProgressView::text() const {
    if (stage_.StageName.empty()) return {};
    std::string line =
        fmt::format("{} ({}/{})", stage_.StageName, stage_.StageCurrent, stage_.StageCount);
    if (stage_.FilesTotal > 0) {
        line += fmt::format(" | {}/{} files", stage_.FilesDone, stage_.FilesTotal);
    }
    const std::int64_t total = stage_.AmountOfBytes;
    // Stage and file records arrive on separate threads, so the count that is further ahead wins.
    std::int64_t done = std::max(stage_.AmountOfBytesProcessed, stageFileBytes_);
    if (total > 0) {
        done = std::min(done, total);
        line +=
            fmt::format(" | {} / {}", progress::FormatBytes(done), progress::FormatBytes(total));
    }
    const double rate = speed();
    if (rate > 0) {
        line += fmt::format(" | {}/s", progress::FormatBytes(static_cast<std::int64_t>(rate)));
        if (total > done) {
            line += fmt::format(" | {} left",
                                progress::FormatDuration(static_cast<double>(total - done) / rate));
        }
    }
    return line;
}

LiveProgress::LiveProgress(const progress::PatchQueue& patchQueue,
                           const progress::FileQueue& fileQueue, PrinterStyle style,
                           std::shared_ptr<terminal::StatusLineOutput> output)
    : output_(std::move(output)),
      files_([this, fileQueue] {
          while (auto record = fileQueue->receive()) {
              {
                  std::lock_guard lock(mutex_);
                  view_.onFile(*record, ProgressView::Clock::now());
              }
              // The lock must be released first, because redraw() locks the same non-recursive
              // mutex.
              redraw(false);
          }
      }),
      stages_([this, patchQueue, style] {
          const auto& log = orvane_log::get("main");
          while (auto record = patchQueue->receive()) {
              {
                  std::lock_guard lock(mutex_);
                  view_.onStage(*record, ProgressView::Clock::now());
              }
              redraw(true);
              if (record->Done() && !doneLine(style).empty()) log.info("{}", doneLine(style));
          }
      }) {}

LiveProgress::~LiveProgress() {
    // Join before clearing, or a late redraw could put the line back.
    if (files_.joinable()) files_.join();
    if (stages_.joinable()) stages_.join();
    output_->clear();
}

void LiveProgress::redraw(bool force) {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        const auto now = ProgressView::Clock::now();
        // A skipped draw loses no data: the view already holds it for the next one.
        if (!force && now - drawn_ < REDRAW_EVERY) return;
        drawn_ = now;
        text = view_.text();
    }
    output_->show(text);
}

}  // namespace console
