/*
 * Turns progress counters into percentages, readable sizes and durations, and builds an
 * operation's overall record from one stage record. The formatting functions depend on their
 * arguments alone. SendPatchProgress resolves the stage's name through stageLookup and sends a new
 * PatchProgress on the queue, so the stage record stays unchanged.
 */
#include "common/progress/progress.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace progress {

std::int64_t FileProgress::Percentage() const {
    // Dividing by zero would give NaN or infinity, whose cast to an integer is undefined.
    if (Size == 0) return 0;
    double ratio = static_cast<double>(Completed) / static_cast<double>(Size) * 100.0;
    return static_cast<std::int64_t>(std::floor(ratio));
}

std::string FormatBytes(std::int64_t bytes) {
    static constexpr std::array<std::string_view, 4> units = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The first division happens before the loop test, so index 0 is already KiB: 1536 gives 1.5
    // KiB. Beyond the last unit the number just grows, as in 2048.0 TiB.
    for (value /= 1024; value >= 1024 && unit + 1 < units.size(); value /= 1024) ++unit;
    return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string FormatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    if (seconds < 10) return fmt::format("{:.1f} s", seconds);
    // Rounding comes before the choice of unit, so 59.7 becomes 60 and prints as "1 min 00 s", not
    // as "60 s".
    const auto whole = static_cast<long long>(std::llround(seconds));
    if (whole < 60) return fmt::format("{} s", whole);
    if (whole < 3600) return fmt::format("{} min {:02} s", whole / 60, whole % 60);
    return fmt::format("{} h {:02} min", whole / 3600, whole % 3600 / 60);
}

std::string_view stageLookup(int stageId) {
    // The position in the table is the stage id, so the order has to match the StageId enum.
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
    // With 4 of 5 stages complete StageCurrent is 5, and the record's Done() then holds once all
    // operations are done.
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
