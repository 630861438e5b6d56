#pragma once
// The closing line of a patch or heal run: what the run did, in one INFO line, so that a user
// sees at the end which version is where, how much changed and what it cost.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace commands {

struct RunSummary {
    std::string_view verb;  // "Patch", "Heal"
    std::string_view appName;
    std::string_view version;  // the version installed now
    std::string_view directory;
    int filesChanged = 0;
    std::int64_t bytesDownloaded = 0;
    std::chrono::steady_clock::duration elapsed{};
};

// "<verb> complete: <app> <version> in <dir>: <n> files changed, <bytes> downloaded, <time>".
std::string summaryLine(const RunSummary& summary);

// Logs the line at INFO on the operations' logger.
void logSummary(const RunSummary& summary);

}  // namespace commands
