#include "zarn/commands/progress_reporter.hpp"

#include <utility>

namespace commands {

ProgressReporter::ProgressReporter(int totStageCount, progress::PatchQueue patchProgress)
    : stages_(core::makeQueue<progress::StageProgress>()),
      task_([stages = stages_, totStageCount, patch = std::move(patchProgress)] {
          int completed = 0;
          while (auto record = stages->receive()) {
              progress::SendPatchProgress(patch, *record, totStageCount, completed);
              if (record->Done()) ++completed;
          }
      }) {}

void ProgressReporter::finish() {
    stages_->close();
    if (task_.joinable()) task_.join();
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
      reporter_(totStageCount, patch_) {
    sendStageInitComplete(reporter_.stages());
}

ProgressScope::~ProgressScope() {
    reporter_.finish();
    if (patch_) patch_->close();
    if (files_) files_->close();
}

}  // namespace commands
