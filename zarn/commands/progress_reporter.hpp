#pragma once
// The stage reporter every operation runs while it works, and the protocol by which an operation
// closes the progress queues it was given.
//
// An operation receives a patch queue and a file queue from its caller and owns them: it alone
// closes them. It makes its own stage queue through startProgressReporter; a reporter task turns
// each stage record into an overall PatchProgress record. The reporter is the only writer of the
// patch queue, and the queues are closed only after the reporter has finished, so no record is
// ever sent on a queue that is already closed. ProgressScope carries out that protocol on every
// way out of an operation.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/progress/progress.hpp"

namespace commands {

// A one-shot signal without capacity: closed once by the side that finished, waited for by the
// other side.
class DoneSignal {
public:
    void close();
    void wait() const;
    bool closed() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool closed_ = false;
};

using DonePtr = std::shared_ptr<DoneSignal>;

// Creates the stage queue (capacity 100), starts the reporter task and returns the stage queue.
// For every stage record, in arrival order, the reporter sends a PatchProgress on `patchProgress`
// (when given) whose StageCurrent is one more than the number of earlier records that reported
// their stage done. When the stage queue is closed and drained, the reporter closes `done`.
progress::StageQueue startProgressReporter(int totStageCount, progress::PatchQueue patchProgress,
                                           DonePtr done);

// The two fixed records: stage "init" and stage "done", all counters 0.
void sendStageInitComplete(const progress::StageQueue& stageProgress);
void sendStageDone(const progress::StageQueue& stageProgress);

// Stage counts the operations announce.
inline constexpr int PATCH_STAGE_COUNT = 7;
inline constexpr int QUERY_STAGE_COUNT = 3;

// The closing protocol as an object. Construct it first thing in an operation, before anything
// else that cleans up, so that it is destroyed last. The constructor starts the reporter and sends
// the "init" record; the destructor closes the stage queue, waits until the reporter has
// forwarded every stage record, then closes the patch queue and the file queue. Either queue may
// be null.
class ProgressScope {
public:
    ProgressScope(int totStageCount, progress::PatchQueue patchProgress,
                  progress::FileQueue fileProgress);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

    const progress::StageQueue& stages() const { return stages_; }
    const progress::FileQueue& files() const { return files_; }

private:
    progress::PatchQueue patch_;
    progress::FileQueue files_;
    DonePtr done_;
    progress::StageQueue stages_;
};

}  // namespace commands
