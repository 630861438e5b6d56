/*
 * Picks the version name an operation works towards, either the caller's or the last in the
 * metadata's order.
 */
#include "zarn/commands/target_version.hpp"

#include "orvane-log/log.hpp"

namespace commands {

std::string chooseTargetVersion(const repository::Metadata& metadata, const std::string& requested,
                                bool newest) {
    if (!newest) return requested;
    const orvane_log::Logger& log = orvane_log::get("zarn");
    for (const std::string& version : metadata.VersionOrder) {
        log.debug("Version found: {}", version);
    }
    // Must come before back(), which is undefined on an empty vector.
    if (metadata.VersionOrder.empty()) {
        log.info("Version order not found");
        return requested;
    }
    return metadata.VersionOrder.back();
}

}  // namespace commands
