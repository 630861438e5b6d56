#include <cerrno>

#include "common/files/files.hpp"
#include "common/xdelta/steps.hpp"
#include "common/xdelta/xdelta.hpp"
#include "orvane-log/log.hpp"

namespace xdelta {

// Entries are placed in manifest order; a file listed before its directory therefore needs the
// directory to exist already, as the manifest of a built version always lists parents first.
core::Status CopyUnchangedFiles(const std::string& sourcePath, const std::string& destinationPath,
                                const manifest::Manifest& completeManifest,
                                const progress::FileQueue& fileProgress) {
    int copied = 0;
    int skipped = 0;
    for (const auto& entry : completeManifest.FileEntries) {
        auto target = joinTarget(destinationPath, entry.Path());
        if (!target) return std::unexpected(target.error());
        auto source = joinTarget(sourcePath, entry.Path());
        if (!source) return std::unexpected(source.error());

        auto exists = files::Exists(*target);
        if (!exists) return std::unexpected(exists.error());
        if (*exists) {
            ++skipped;
            continue;
        }
        if (auto safe = checkNoLinkEscape(destinationPath, *target); !safe) return safe;
        if (entry.IsDir()) {
            (void)createDirectory(*target, fileProgress);
            continue;
        }
        if (auto placed = files::LinkOrCopyFile(*source, *target); !placed) {
            if (placed.error().code() != std::errc::file_exists) return placed;
        }
        ++copied;
    }
    orvane_log::get("xdelta").debug("Copied {} files, skipped {}", copied, skipped);
    return {};
}

}  // namespace xdelta
