#include "common/progress/progress.hpp"

#include <array>
#include <cmath>

namespace progress {

std::int64_t FileProgress::Percentage() const {
    if (Size == 0) return 0;
    double ratio = static_cast<double>(Completed) / static_cast<double>(Size) * 100.0;
    return static_cast<std::int64_t>(std::floor(ratio));
}

std::string_view stageLookup(int stageId) {
    static constexpr std::array<std::string_view, 7> names = {"init",
                                                              "download-metadata",
                                                              "download-patch",
                                                              "download-dependencies",
                                                              "apply-dependencies",
                                                              "apply-patch",
                                                              "done"};
    if (stageId < 0 || stageId >= static_cast<int>(names.size())) return {};
    return names[static_cast<std::size_t>(stageId)];
}

void SendPatchProgress(const PatchQueue& queue, const StageProgress& stage, int stageCount,
                       int doneStages) {
    if (!queue) return;
    queue->send(PatchProgress{.StageCount = stageCount,
                              .StageCurrent = doneStages + 1,
                              .StageName = std::string(stageLookup(stage.StageId)),
                              .FilesTotal = stage.OperationsTotal,
                              .FilesInProgress = stage.OperationsInProgress,
                              .FilesDone = stage.OperationsDone,
                              .AmountOfBytes = stage.AmountOfBytes,
                              .AmountOfBytesProcessed = stage.AmountOfBytesProcessed});
}

}  // namespace progress
