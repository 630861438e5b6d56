#pragma once
// The live progress line of a verb on a terminal: the progress records of the operation folded
// into one view (stage, files, bytes, speed, time left) that is drawn as the status line and
// taken away again when the verb ends. The only log line the printers write here is the one
// that closes a complete run ("Patching done" / "Done"); the per-record lines are left out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/progress/progress.hpp"
#include "common/terminal/status_line.hpp"
#include "zarn/zarn.console/printers.hpp"

namespace console {

// What the line shows, from the records seen so far.
class ProgressView {
public:
    using Clock = std::chrono::steady_clock;

    void onStage(const progress::PatchProgress& record, Clock::time_point now);
    void onFile(const progress::FileProgress& record, Clock::time_point now);

    // "<stage> (<current>/<count>) | <done>/<total> files | <bytes> / <total bytes> | <speed> |
    // <time> left", leaving out what is not known yet.
    std::string text() const;

    // Bytes per second over the last few seconds; 0 while unknown.
    double speed() const;

private:
    progress::PatchProgress stage_;
    std::map<std::string, std::int64_t> fileBytes_;  // of the current stage, by file
    std::int64_t stageFileBytes_ = 0;                // their sum
    std::int64_t moved_ = 0;                         // every byte any file record reported
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;  // (when, moved_)
};

// Both queues drained on threads of their own into one view, drawn at most ten times a second.
// Destroying the object waits for the threads (close both queues first) and clears the line.
class LiveProgress {
public:
    LiveProgress(const progress::PatchQueue& patchQueue, const progress::FileQueue& fileQueue,
                 PrinterStyle style, std::shared_ptr<terminal::StatusLineOutput> output);
    ~LiveProgress();
    LiveProgress(const LiveProgress&) = delete;
    LiveProgress& operator=(const LiveProgress&) = delete;

private:
    void redraw(bool force);

    std::shared_ptr<terminal::StatusLineOutput> output_;
    std::mutex mutex_;
    ProgressView view_;
    ProgressView::Clock::time_point drawn_{};
    std::jthread files_;
    std::jthread stages_;
};

}  // namespace console
