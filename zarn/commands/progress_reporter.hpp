#pragma once
// The stage reporter every operation runs while it works, and the protocol by which an operation
// closes the progress queues it was given.
//
// An operation receives a run context with a patch queue (Overall) and a file queue from its
// caller and owns those queues: it alone closes them. It makes its own stage queue through a
// ProgressReporter, whose task turns each stage record into an overall PatchProgress record. The
// reporter is the only writer of the patch queue, and the queues are closed only after the reporter
// has finished, so no record is ever sent on a queue that is already closed. ProgressScope carries
// out that protocol on every way out of an operation.

#include <thread>

#include "common/progress/progress.hpp"

namespace commands {

// The stage reporter: the stage queue (capacity 100) and the task that drains it. For every stage
// record, in arrival order, the task sends a PatchProgress on the patch queue (when given) whose
// StageCurrent is one more than the number of earlier records that reported their stage done.
// The task ends when the stage queue is closed and drained; `finish` closes the queue and waits
// for that, and the destructor does the same on any other way out.
class ProgressReporter {
public:
    ProgressReporter(int totStageCount, progress::PatchQueue patchProgress);
    ~ProgressReporter() { finish(); }
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    const progress::StageQueue& stages() const { return stages_; }
    // Closes the stage queue and returns once every record has been forwarded.
    void finish();

private:
    progress::StageQueue stages_;
    std::jthread task_;
};

// The two fixed records: stage "init" and stage "done", all counters 0.
void sendStageInitComplete(const progress::StageQueue& stageProgress);
void sendStageDone(const progress::StageQueue& stageProgress);

// Stage counts the operations announce.
inline constexpr int PATCH_STAGE_COUNT = 7;
inline constexpr int QUERY_STAGE_COUNT = 3;

// The closing protocol as an object. Construct it first thing in an operation, before anything
// else that cleans up, so that it is destroyed last. The constructor starts the reporter and sends
// the "init" record; the destructor closes the stage queue, waits until the reporter has
// forwarded every stage record, then closes the patch queue and the file queue of the context the
// operation was given. Either queue may be null.
class ProgressScope {
public:
    ProgressScope(int totStageCount, const progress::RunContext& given);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

    // What the work inside the operation reports on: the reporter's stage queue, the given file
    // queue and cancellation token, and no patch queue.
    const progress::RunContext& run() const { return run_; }
    const progress::StageQueue& stages() const { return run_.Stages; }

private:
    progress::RunContext given_;
    ProgressReporter reporter_;
    progress::RunContext run_;
};

}  // namespace commands
