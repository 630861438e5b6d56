#include "zarn/commands/in_progress.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/files/atomic_file.hpp"
#include "common/files/files.hpp"
#include "common/files/own_files.hpp"
#include "orvane-log/log.hpp"

namespace commands {

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// The record is a few dozen bytes; anything much larger is not one of ours.
constexpr std::uint64_t MAX_RECORD_BYTES = 4096;

// The record's name inside the application folder. The folder is checked for links on the way;
// a link at the record's own name is dealt with by the reader.
core::Result<std::string> recordPath(const zarn_repository::RepositoryConnector& repo) {
    auto folder = repo.GetAbsolutePath({""});
    if (!folder) return std::unexpected(folder.error());
    return (files::fs::path(*folder) / IN_PROGRESS_FILE).string();
}

}  // namespace

core::Status WriteInProgress(const zarn_repository::RepositoryConnector& repo,
                             const InProgressRecord& record) {
    auto path = recordPath(repo);
    if (!path) return std::unexpected(path.error());
    if (auto made = files::MkdirAll(files::fs::path(*path).parent_path(), 0777); !made) {
        return core::wrapped("writing in-progress record: {}", made.error());
    }
    const nlohmann::ordered_json text{{"source", record.sourceVersion},
                                      {"target", record.targetVersion}};
    if (auto written = files::WriteFileAtomic(*path, text.dump() + "\n"); !written) {
        return core::wrapped("writing in-progress record: {}", written.error());
    }
    return {};
}

core::Result<std::optional<InProgressRecord>> ReadInProgress(
    const zarn_repository::RepositoryConnector& repo) {
    auto path = recordPath(repo);
    if (!path) return std::unexpected(path.error());
    // The record is only ever written by rename, so a link at its name was planted: it is no
    // record of this program's, and it goes before anything reads or writes through it.
    if (auto info = files::Lstat(*path); info && info->isSymlink()) {
        if (auto removed = files::RemovePlantedLink(*path); !removed) {
            return core::wrapped("reading in-progress record: {}", removed.error());
        }
        return std::optional<InProgressRecord>();
    }
    auto content = files::ReadFile(*path, MAX_RECORD_BYTES);
    if (!content) {
        if (files::isNotExist(content.error())) return std::optional<InProgressRecord>();
        return core::wrapped("reading in-progress record: {}", content.error());
    }
    InProgressRecord record;
    const auto json = nlohmann::json::parse(*content, nullptr, false);
    if (json.is_object()) {
        if (auto it = json.find("source"); it != json.end() && it->is_string()) {
            record.sourceVersion = it->get<std::string>();
        }
        if (auto it = json.find("target"); it != json.end() && it->is_string()) {
            record.targetVersion = it->get<std::string>();
        }
    }
    return std::optional<InProgressRecord>(std::move(record));
}

core::Status RemoveInProgress(const zarn_repository::RepositoryConnector& repo) {
    auto path = recordPath(repo);
    if (!path) return std::unexpected(path.error());
    if (auto removed = files::Remove(*path); !removed && !files::isNotExist(removed.error())) {
        return core::wrapped("removing in-progress record: {}", removed.error());
    }
    return {};
}

std::vector<manifest::Manifest> previousManifests(zarn_repository::RepositoryConnector& repo,
                                                  const std::string& version,
                                                  std::initializer_list<std::string> candidates) {
    std::vector<manifest::Manifest> found;
    std::vector<std::string> seen;
    for (const std::string& candidate : candidates) {
        if (candidate.empty() || candidate == version || candidate == repository::NO_VERSION ||
            std::ranges::find(seen, candidate) != seen.end()) {
            continue;
        }
        seen.push_back(candidate);
        auto stored = repo.GetStoredManifest(candidate);
        if (!stored) {
            log().debug("No stored manifest of {}: {}", candidate, stored.error());
            continue;
        }
        found.push_back(std::move(*stored));
    }
    return found;
}

}  // namespace commands
