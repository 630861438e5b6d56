/*
 * Picks outdated installations and deletes them. Choosing only copies entries out of the grouping,
 * so nothing leaves the disk until that list is passed to Clean. The choice goes by position and
 * compares no versions, so each group must already be sorted newest first.
 */
#include <system_error>

#include "fennick/launcher/start.hpp"
#include "orvane-log/log.hpp"

namespace fs = std::filesystem;

namespace fennick::launcher {
namespace {

// Appends the entries of `group` from its third one on.
void appendOlderThanSecond(const std::vector<Details>& group, std::vector<Details>& out) {
    // The size check keeps begin() + 2 inside the vector: versions 5, 4, 3, 2 give 3 and 2, while
    // two entries give nothing.
    if (group.size() > 2) out.insert(out.end(), group.begin() + 2, group.end());
}

}  // namespace

std::vector<Details> GetVersionsToClean(const Grouping& sorted, const Details& started) {
    std::vector<Details> result;
    // This is the branch actually started, which is empty when the followed branch had no
    // installation and the default one was used.
    if (!started.BranchName.empty()) {
        auto it = sorted.find(started.BranchName);
        if (it != sorted.end()) appendOlderThanSecond(it->second, result);
        return result;
    }
    for (const auto& [branch, group] : sorted) {
        if (branch.empty()) {
            appendOlderThanSecond(group, result);
        } else {
            result.insert(result.end(), group.begin(), group.end());
        }
    }
    return result;
}

// remove_all does not follow symbolic links, so a linked installation loses only its link.
std::vector<core::Error> Clean(const std::vector<Details>& installations) {
    const orvane_log::Logger& logger = orvane_log::get("launcher");
    std::vector<core::Error> errors;
    for (const Details& installation : installations) {
        logger.info("Removing launcher instance: {}", installation.Path.string());
        std::error_code ec;
        fs::remove_all(installation.Path, ec);
        if (ec) errors.push_back(core::systemError("removing " + installation.Path.string(), ec));
    }
    return errors;
}

}  // namespace fennick::launcher
