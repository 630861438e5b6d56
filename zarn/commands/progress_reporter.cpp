/*
 * Turns the stage records of a running operation into overall progress on a separate thread. Work
 * sends to the stage queue, the task forwards each record with the count of finished stages, and
 * the scope ties start and shutdown to its own lifetime.
 */
#include "zarn/commands/progress_reporter.hpp"

#include <utility>

namespace commands {

ProgressReporter::ProgressReporter(int totStageCount, progress::PatchQueue patchProgress)
    : stages_(progress::makeQueue<progress::StageProgress>()),
      task_([stages = stages_, totStageCount, patch = std::move(patchProgress)] {
          int completed = 0;
          while (auto record = stages->receive()) {
              progress::SendPatchProgress(patch, *record, totStageCount, completed);
              // Counted after sending, so a finishing record still belongs to its own stage: the
              // first goes out with 0, the next record with 1.
              if (record->Done()) ++completed;
          }
      }) {}

void ProgressReporter::finish() {
    stages_->close();
    // ProgressScope calls finish and the reporter's destructor calls it again; by then the thread
    // is no longer joinable.
    if (task_.joinable()) task_.join();
}

void sendStageInitComplete(const progress::StageQueue& stageProgress) {
    if (stageProgress) stageProgress->send(progress::StageProgress{progress::STAGE_INIT});
}

void sendStageDone(const progress::StageQueue& stageProgress) {
    if (stageProgress) stageProgress->send(progress::StageProgress{progress::STAGE_DONE});
}

ProgressScope::ProgressScope(int totStageCount, const progress::RunContext& given)
    : given_(given),
      reporter_(totStageCount, given_.Overall),
      run_{.Stages = reporter_.stages(), .Files = given_.Files, .Cancel = given_.Cancel} {
    sendStageInitComplete(reporter_.stages());
}

ProgressScope::~ProgressScope() {
    reporter_.finish();
    if (given_.Overall) given_.Overall->close();
    if (given_.Files) given_.Files->close();
}

}  // namespace commands
