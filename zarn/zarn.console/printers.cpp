/*
 * Drains the two progress queues and logs each record under "main". Printers gives each queue its
 * own loop, and the style decides the unit and the closing line. Progress is logged at DEBUG and
 * the closing line at INFO, so the latter remains when the level is INFO.
 */
#include "zarn/zarn.console/printers.hpp"

#include <fmt/format.h>

#include "orvane-log/log.hpp"

namespace console {

std::string fileProgressLine(const progress::FileProgress& record, PrinterStyle style) {
    // In Patch style 50 of 200 reads "50 / 200 bytes"; other styles print the bare numbers.
    const char* unit = style == PrinterStyle::Patch ? " bytes" : "";
    return fmt::format("{}: {} / {}{} ({}%)", record.Filename, record.Completed, record.Size, unit,
                       record.Percentage());
}

std::string stageProgressLine(const progress::PatchProgress& record) {
    return fmt::format("{} ({}/{}): {} out of {} files done", record.StageName, record.StageCurrent,
                       record.StageCount, record.FilesDone, record.FilesTotal);
}

std::string_view doneLine(PrinterStyle style) {
    switch (style) {
        case PrinterStyle::Patch: return "Patching done";
        case PrinterStyle::Query: return "Done";
        case PrinterStyle::Check: return "";
    }
    return "";
}

void printFileProgress(const progress::FileQueue& queue, PrinterStyle style) {
    const auto& log = orvane_log::get("main");
    // Runs until receive yields an empty result.
    while (auto record = queue->receive()) {
        log.debug("{}", fileProgressLine(*record, style));
    }
}

void printStageProgress(const progress::PatchQueue& queue, PrinterStyle style) {
    const auto& log = orvane_log::get("main");
    while (auto record = queue->receive()) {
        log.debug("{}", stageProgressLine(*record));
        // Check has an empty done line, so it finishes without an INFO message.
        if (record->Done() && !doneLine(style).empty()) log.info("{}", doneLine(style));
    }
}

// The lambdas copy the queue handles and the style, so they do not depend on the constructor's
// reference parameters.
Printers::Printers(const progress::PatchQueue& patchQueue, const progress::FileQueue& fileQueue,
                   PrinterStyle style)
    : files_([fileQueue, style] { printFileProgress(fileQueue, style); }),
      stages_([patchQueue, style] { printStageProgress(patchQueue, style); }) {}

}  // namespace console
