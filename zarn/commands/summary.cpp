/*
 * Formats the result of a finished run as one sentence and hands it to the logger.
 */
#include "zarn/commands/summary.hpp"

#include <fmt/format.h>

#include "common/progress/progress.hpp"
#include "orvane-log/log.hpp"

namespace commands {

std::string summaryLine(const RunSummary& summary) {
    const double seconds = std::chrono::duration<double>(summary.elapsed).count();
    // An empty name or directory gets a substitute: "Patch complete: (no name) 1.2 in .: 1 file
    // changed", while 0 files takes the plural.
    return fmt::format("{} complete: {} {} in {}: {} {} changed, {} downloaded, {}", summary.verb,
                       summary.appName.empty() ? "(no name)" : summary.appName, summary.version,
                       summary.directory.empty() ? "." : summary.directory, summary.filesChanged,
                       summary.filesChanged == 1 ? "file" : "files",
                       progress::FormatBytes(summary.bytesDownloaded),
                       progress::FormatDuration(seconds));
}

void logSummary(const RunSummary& summary) {
    // Passed as an argument, so braces in a name or path are not read as placeholders.
    orvane_log::get("zarn").info("{}", summaryLine(summary));
}

}  // namespace commands
