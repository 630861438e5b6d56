#include "zarn/commands/damage.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/files/files.hpp"
#include "common/files/modes.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

constexpr unsigned OWNER_BITS = 0700;

// The text Manifest::VerifyFile reports when only the flags differ.
bool onlyFlagsDiffer(const core::Error& err) {
    return err.message().find("has mismatching file flags") != std::string::npos;
}

#ifndef _WIN32
// The execute bit, which VerifyFile leaves out because not every platform has it.
core::Result<std::optional<Difference>> executeBitDiffers(const fs::path& path,
                                                          const manifest::FileEntry& entry) {
    auto info = files::Stat(path);
    if (!info) return std::unexpected(info.error());
    if (!info->isRegular()) return std::optional<Difference>();
    const bool wanted = entry.hasFlag(manifest::FileFlag::EXECUTE);
    const bool present = (info->mode & fs::perms::owner_exec) != fs::perms::none;
    if (wanted == present) return std::optional<Difference>();
    return std::optional<Difference>(Difference{
        std::string(entry.Path()),
        fmt::format("Local file `{}` has mismatching file flags: expected `{}`, execute bit {}",
                    entry.Path(), manifest::getStringifiedFlags(entry),
                    present ? "set" : "not set"),
        true});
}
#endif

}  // namespace

core::Result<std::vector<Difference>> FindDamage(const fs::path& root,
                                                 const manifest::Manifest& complete) {
    std::vector<Difference> found;
    for (const manifest::FileEntry& entry : complete.FileEntries) {
        auto path = files::JoinInside(root, entry.Path());
        if (!path) return std::unexpected(path.error());
        if (auto checked = complete.VerifyFile(root, entry.Path()); !checked) {
            found.push_back({std::string(entry.Path()), checked.error().message(),
                             onlyFlagsDiffer(checked.error())});
            continue;
        }
#ifndef _WIN32
        if (entry.IsDir()) continue;
        auto execute = executeBitDiffers(*path, entry);
        if (!execute) return std::unexpected(execute.error());
        if (*execute) found.push_back(std::move(**execute));
#endif
    }
    return found;
}

core::Status SettleModes(const fs::path& root, const manifest::Manifest& complete) {
    for (const manifest::FileEntry& entry : complete.FileEntries) {
        if (entry.IsDir()) continue;
        auto path = files::JoinInside(root, entry.Path());
        if (!path) return std::unexpected(path.error());
        auto info = files::Lstat(*path);
        if (!info) {
            if (files::isNotExist(info.error())) continue;
            return std::unexpected(info.error());
        }
        if (!info->isRegular()) continue;
        const unsigned mode = static_cast<unsigned>(info->mode) & 07777;
#ifdef _WIN32
        const unsigned wanted = (mode & ~OWNER_BITS) | entry.FileMode();
#else
        const unsigned wanted = files::SharedMode(entry.FileMode());
#endif
        if (mode == wanted || entry.FileMode() == 0) continue;
        if (auto changed = files::Chmod(*path, wanted); !changed) return changed;
    }
    return {};
}

}  // namespace commands
