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

void SendPatchProgress(const PatchQueue& queue, int stageId, int totStages, int doneStages,
                       int totFiles, int currFiles, int doneFiles, std::int64_t amountOfBytes,
                       std::int64_t amountOfBytesProcessed) {
    if (!queue) return;
    queue->send(PatchProgress{totStages, doneStages + 1, std::string(stageLookup(stageId)),
                              totFiles, currFiles, doneFiles, amountOfBytes,
                              amountOfBytesProcessed});
}

}  // namespace progress
