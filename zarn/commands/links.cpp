/*
 * Settles the permission bits of a version's files and keeps a list of its symbolic links, so that
 * a link changed later can be told from the recorded one. SettleModesAndCollectLinks walks the
 * manifest's entries once, in parallel, and gathers the links it meets on disk;
 * RecordCollectedLinks passes such a list to WriteLinks, which stores it as JSON. ReadLinks loads
 * it back, and FindLinkDamage compares a list with the disk, with AddLinkDamage merging the
 * outcome into differences found elsewhere. Links are examined without being followed, so one
 * whose target is missing can still be intact.
 */
#include "zarn/commands/links.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/core/json_depth.hpp"
#include "common/core/parallel.hpp"
#include "common/files/atomic_file.hpp"
#include "common/files/files.hpp"
#include "common/files/modes.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LINKS_FILE = "links";

core::Result<std::string> linksPath(const zarn_repository::RepositoryConnector& repo,
                                    std::string_view version) {
    return repo.GetAbsolutePath({version, LINKS_FILE});
}

}  // namespace

core::Result<SettledEntries> SettleModesAndCollectLinks(const fs::path& root,
                                                        const manifest::Manifest& complete) {
    std::mutex mutex;
    LinkList links;
    std::optional<std::pair<std::size_t, core::Error>> modeFailure, linkFailure;
    // The failure of the earliest entry, as a single walk would have met it first.
    auto keepFirst = [&](auto& failure, std::size_t index, core::Error error) {
        std::lock_guard lock(mutex);
        // Workers finish in any order, so the lowest index wins: failures at 7, then 3, then 5
        // leave the one at 3.
        if (!failure || index < failure->first) failure.emplace(index, std::move(error));
    };
    core::ParallelFor(complete.FileEntries.size(), core::workerCount(), [&](std::size_t index) {
        const manifest::FileEntry& entry = complete.FileEntries[index];
        // Folders get no mode here: a failure to look at one only leaves its link unknown.
        auto path = files::JoinInside(root, entry.Path());
        if (!path) {
            keepFirst(entry.IsDir() ? linkFailure : modeFailure, index, path.error());
            return entry.IsDir();
        }
        auto info = files::Lstat(*path);
        if (!info) {
            // A file that is missing has no mode to settle and is no failure here.
            if (files::isNotExist(info.error()) || entry.IsDir()) return true;
            keepFirst(modeFailure, index, info.error());
            return false;
        }
        // This comes before the folder test below, so a link standing where the manifest has a
        // folder is collected too. It also keeps links away from Chmod, which would change the
        // target's mode instead.
        if (info->isSymlink()) {
            auto target = files::ReadLink(*path);
            if (!target) {
                keepFirst(linkFailure, index, target.error());
                return true;
            }
            std::lock_guard lock(mutex);
            links.emplace(std::string(entry.Path()), std::move(*target));
            return true;
        }
        // A manifest mode of 0 leaves the file's mode as it is.
        if (entry.IsDir() || !info->isRegular() || entry.FileMode() == 0) return true;
        const unsigned mode = static_cast<unsigned>(info->mode) & 07777;
#ifdef _WIN32
        constexpr unsigned OWNER_BITS = 0700;
        // Only the owner's bits can be cleared here; the others stay or are added to. With 0666 on
        // disk and 0500 in the manifest, 0066 | 0500 gives 0566.
        const unsigned wanted = (mode & ~OWNER_BITS) | entry.FileMode();
#else
        const unsigned wanted = files::SharedMode(entry.FileMode());
#endif
        if (mode == wanted) return true;
        if (auto changed = files::Chmod(*path, wanted); !changed) {
            keepFirst(modeFailure, index, changed.error());
            return false;
        }
        return true;
    });
    if (modeFailure) return std::unexpected(std::move(modeFailure->second));
    // The modes are settled at this point, so a link failure travels inside a successful result,
    // and RecordCollectedLinks turns it into an error.
    if (linkFailure) return SettledEntries{std::unexpected(std::move(linkFailure->second))};
    return SettledEntries{std::move(links)};
}

core::Status RecordCollectedLinks(const zarn_repository::RepositoryConnector& repo,
                                  std::string_view version, const core::Result<LinkList>& links) {
    if (!links) return std::unexpected(links.error());
    if (auto written = WriteLinks(repo, version, *links); !written) {
        return core::wrapped("recording the links of {}: {}", version, written.error());
    }
    return {};
}

// No file gives an empty optional, which differs from a recorded list without links; a malformed
// file is an error, never a partial list.
core::Result<std::optional<LinkList>> ReadLinks(const zarn_repository::RepositoryConnector& repo,
                                                std::string_view version) {
    auto path = linksPath(repo, version);
    if (!path) return std::unexpected(path.error());
    auto text = files::ReadFile(*path, MAX_LINKS_FILE_BYTES);
    if (!text) {
        if (files::isNotExist(text.error())) return std::optional<LinkList>();
        return std::unexpected(text.error());
    }
    // Must precede the parse, so that a too deeply nested text is refused before the parser works
    // through it.
    if (auto depth = core::CheckJsonDepth(*text); !depth) return std::unexpected(depth.error());
    LinkList links;
    try {
        const auto document = nlohmann::json::parse(*text);
        if (!document.is_object()) return core::fail("{}: not a JSON object", *path);
        for (const auto& [name, target] : document.items()) {
            if (!target.is_string())
                return core::fail("{}: the target of {} is no text", *path, name);
            links.emplace(name, target.get<std::string>());
        }
    } catch (const nlohmann::json::exception& e) {
        return core::fail("{}: {}", *path, e.what());
    }
    return std::optional<LinkList>(std::move(links));
}

core::Status WriteLinks(const zarn_repository::RepositoryConnector& repo, std::string_view version,
                        const LinkList& links) {
    auto path = linksPath(repo, version);
    if (!path) return std::unexpected(path.error());
    // Starting from an object makes an empty list come out as {} and not null, which ReadLinks
    // would refuse.
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [name, target] : links) document[name] = target;
    if (auto made = files::MkdirAll(fs::path(*path).parent_path(), 0777); !made) return made;
    return files::WriteFileAtomic(*path, document.dump(1));
}

core::Result<std::vector<Difference>> FindLinkDamage(const fs::path& root, const LinkList& links) {
    std::vector<Difference> found;
    for (const auto& [name, target] : links) {
        auto path = files::JoinInside(root, name);
        if (!path) return std::unexpected(path.error());
        auto info = files::Lstat(*path);
        std::string problem;
        if (!info) {
            if (!files::isNotExist(info.error())) return std::unexpected(info.error());
            problem = "is missing";
        } else if (!info->isSymlink()) {
            problem = info->isDir() ? "is a folder" : "is a file";
        } else if (auto actual = files::ReadLink(*path); !actual || *actual != target) {
            problem = fmt::format("points to `{}`", actual ? *actual : std::string("?"));
        }
        if (problem.empty()) continue;
        found.push_back({name,
                         fmt::format("Local path `{}` should be a symbolic link to `{}` but {}",
                                     name, target, problem),
                         false});
    }
    return found;
}

core::Status AddLinkDamage(const fs::path& root, const LinkList& links,
                           std::vector<Difference>& found) {
    // The check finishes before `found` is touched, so an error leaves it unchanged.
    auto damaged = FindLinkDamage(root, links);
    if (!damaged) return std::unexpected(damaged.error());
    for (Difference& link : *damaged) {
        // A path already reported has its entry replaced by the link's, so it is not listed twice.
        auto same = std::ranges::find(found, link.path, &Difference::path);
        if (same != found.end()) {
            *same = std::move(link);
        } else {
            found.push_back(std::move(link));
        }
    }
    return {};
}

}  // namespace commands
