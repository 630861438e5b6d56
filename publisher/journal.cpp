#include "publisher/journal.hpp"

#include <fcntl.h>
#include <cerrno>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/files/files.hpp"
#include "common/integrity/hash.hpp"
#include "publisher/atomic_write.hpp"

namespace publisher {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A journal is a few hundred bytes per move; anything far larger is not one of ours.
constexpr std::uint64_t MAX_JOURNAL_SIZE = 64u << 20;

bool isThere(const fs::path& path) {
    return files::Lstat(path).has_value();
}

// Swaps two folders in one step where the system can (Linux), so that the served name never
// goes missing. False when the system or the file system cannot, and the caller moves the old
// one aside first; any other failure is an error.
core::Result<bool> exchange(const fs::path& a, const fs::path& b) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    const int error = errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) return false;
    return std::unexpected(
        core::systemError(fmt::format("exchange {} and {}", a.string(), b.string()),
                          std::error_code(error, std::generic_category())));
#else
    (void)a;
    (void)b;
    return false;
#endif
}

// Puts `from` at `to`, over whatever stands there. A file replaces the old one in one rename; a
// folder is exchanged with the old one (which is then removed), or where that cannot be done
// the old one goes aside into the pending folder just before the new one goes in.
core::Status place(const fs::path& root, const Placement& step, std::size_t index) {
    const fs::path from = root / step.from;
    const fs::path to = root / step.to;
    auto info = files::Lstat(from);
    if (!info) return std::unexpected(info.error());
    if (!info->isDir() || !isThere(to)) {
        if (auto made = files::MkdirAll(to.parent_path(), 0755); !made) return made;
        return files::Rename(from, to);
    }
    auto exchanged = exchange(from, to);
    if (!exchanged) return std::unexpected(exchanged.error());
    if (*exchanged) return files::RemoveAll(from);
    const fs::path aside = root / PENDING_FOLDER / fmt::format("replaced-{}", index);
    if (auto removed = files::RemoveAll(aside); !removed) return removed;
    if (auto moved = files::Rename(to, aside); !moved) return moved;
    if (auto moved = files::Rename(from, to); !moved) return moved;
    return files::RemoveAll(aside);
}

}  // namespace

core::Result<std::string> ProofHash(const fs::path& path, std::string_view proof) {
    const fs::path file = proof.empty() ? path : path / proof;
    auto text = files::ReadFile(file, MAX_JOURNAL_SIZE);
    if (!text) return std::unexpected(text.error());
    return integrity::HashBytes(*text);
}

core::Status WriteJournal(const fs::path& root, const Journal& journal) {
    json placements = json::array();
    for (const auto& p : journal.placements) {
        placements.push_back(
            {{"from", p.from}, {"to", p.to}, {"proof", p.proof}, {"hash", p.hash}});
    }
    const json document{{"placements", placements}, {"removals", journal.removals}};
    return writeAtomically(root / JOURNAL_FILE, document.dump(1) + "\n");
}

core::Result<std::optional<Journal>> ReadJournal(const fs::path& root) {
    const fs::path path = root / JOURNAL_FILE;
    auto text = files::ReadFile(path, MAX_JOURNAL_SIZE);
    if (!text) {
        if (files::isNotExist(text.error())) return std::optional<Journal>();
        return std::unexpected(text.error());
    }
    Journal journal;
    try {
        const json document = json::parse(*text);
        for (const auto& p : document.at("placements")) {
            journal.placements.push_back(
                {p.at("from").get<std::string>(), p.at("to").get<std::string>(),
                 p.at("proof").get<std::string>(), p.at("hash").get<std::string>()});
        }
        journal.removals = document.at("removals").get<std::vector<std::string>>();
    } catch (const json::exception& e) {
        return core::fail("{} cannot be read ({}); nothing was moved", path.string(), e.what());
    }
    for (const auto& p : journal.placements) {
        for (const auto& relative : {p.from, p.to}) {
            if (auto inside = files::JoinInside(root, relative); !inside) {
                return core::wrapped("{}: {}", path.string(), inside.error());
            }
        }
    }
    for (const auto& relative : journal.removals) {
        if (auto inside = files::JoinInside(root, relative); !inside) {
            return core::wrapped("{}: {}", path.string(), inside.error());
        }
    }
    return std::optional<Journal>(std::move(journal));
}

core::Status CarryOut(const fs::path& root, const Journal& journal) {
    for (std::size_t i = 0; i < journal.placements.size(); ++i) {
        const Placement& step = journal.placements[i];
        if (auto now = ProofHash(root / step.to, step.proof); now && *now == step.hash) {
            // Made already (by the run that wrote the journal, or an earlier finish).
            if (auto removed = files::RemoveAll(root / step.from); !removed) return removed;
            continue;
        }
        if (!isThere(root / step.from)) {
            return core::fail(
                "{} cannot be finished: {} is missing and {} does not hold what it should",
                (root / JOURNAL_FILE).string(), step.from, step.to);
        }
        if (auto placed = place(root, step, i); !placed) return placed;
    }
    for (const auto& relative : journal.removals) {
        if (auto removed = files::RemoveAll(root / relative); !removed) return removed;
    }
    return files::Remove(root / JOURNAL_FILE);
}

core::Status CarryOutRecorded(const fs::path& root, const Journal& journal) {
    if (auto done = CarryOut(root, journal); !done) {
        return core::wrapped(
            "the publication is recorded in {}, and the next zarn-publish verb that writes to "
            "the repository (or zarn-publish finish {}) completes it: {}",
            (root / JOURNAL_FILE).string(), root.string(), done.error());
    }
    return {};
}

core::Status FinishInterrupted(const fs::path& root, const Progress& progress) {
    auto journal = ReadJournal(root);
    if (!journal) return std::unexpected(journal.error());
    if (*journal) {
        progress(fmt::format("finishing the publication an earlier run left in {}",
                             (root / JOURNAL_FILE).string()));
        if (auto done = CarryOut(root, **journal); !done) {
            return core::wrapped("finishing the interrupted publication: {}", done.error());
        }
    }
    // Whatever is still pending belonged to a run that ended before its journal was written.
    auto leftovers = files::ReadDir(root / PENDING_FOLDER);
    if (!leftovers) {
        if (files::isNotExist(leftovers.error())) return {};
        return std::unexpected(leftovers.error());
    }
    for (const auto& entry : *leftovers) {
        if (auto removed = files::RemoveAll(root / PENDING_FOLDER / entry.name); !removed)
            return removed;
    }
    return {};
}

}  // namespace publisher
