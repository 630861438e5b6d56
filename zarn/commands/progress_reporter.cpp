#include "zarn/commands/progress_reporter.hpp"

#include <thread>
#include <utility>

namespace commands {

void DoneSignal::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void DoneSignal::wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_; });
}

bool DoneSignal::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// The reporter runs on a thread of its own and ends when its stage queue is closed and drained.
// It is detached: the operation waits for it through `done`, never by joining, so a caller that
// only holds the queues needs no handle to the thread.
progress::StageQueue startProgressReporter(int totStageCount, progress::PatchQueue patchProgress,
                                           DonePtr done) {
    auto stages = core::makeQueue<progress::StageProgress>();
    std::thread([stages, totStageCount, patch = std::move(patchProgress), done = std::move(done)] {
        int completed = 0;
        while (auto record = stages->receive()) {
            progress::SendPatchProgress(patch, record->StageId, totStageCount, completed,
                                        record->OperationsTotal, record->OperationsInProgress,
                                        record->OperationsDone, record->AmountOfBytes,
                                        record->AmountOfBytesProcessed);
            if (record->Done()) ++completed;
        }
        if (done) done->close();
    }).detach();
    return stages;
}

void sendStageInitComplete(const progress::StageQueue& stageProgress) {
    if (stageProgress) stageProgress->send(progress::StageProgress{progress::STAGE_INIT});
}

void sendStageDone(const progress::StageQueue& stageProgress) {
    if (stageProgress) stageProgress->send(progress::StageProgress{progress::STAGE_DONE});
}

ProgressScope::ProgressScope(int totStageCount, progress::PatchQueue patchProgress,
                             progress::FileQueue fileProgress)
    : patch_(std::move(patchProgress)),
      files_(std::move(fileProgress)),
      done_(std::make_shared<DoneSignal>()),
      stages_(startProgressReporter(totStageCount, patch_, done_)) {
    sendStageInitComplete(stages_);
}

ProgressScope::~ProgressScope() {
    stages_->close();
    done_->wait();
    if (patch_) patch_->close();
    if (files_) files_->close();
}

}  // namespace commands
