#pragma once
// A publication in two halves. Everything a verb publishes is first made complete in the
// repository's pending folder; then a journal that lists the moves putting it in place is
// written, and only then are the moves made, one rename each. A run that is killed or fails while
// moving leaves the journal behind, and the next run that writes makes the remaining moves before
// it does anything else: the repository is seen as it was or as the whole publication made it,
// apart from the moment between two renames.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "publisher/progress.hpp"

namespace publisher {

// The publisher's own folder in a repository: the lock, the journal and the pending files. A
// server need not serve it (nothing zarn reads is in it), and prune and verify leave it alone.
inline constexpr std::string_view STATE_FOLDER = ".zarn-publish";
inline constexpr std::string_view JOURNAL_FILE = ".zarn-publish/journal";
inline constexpr std::string_view PENDING_FOLDER = ".zarn-publish/pending";

// One move of a journal, paths relative to the repository's root. `proof` names the small file
// whose hash tells the new from whatever stood at `to` before: empty for a file (the file
// itself), else a path inside the folder (its manifest). A move is made again safely: one whose
// `to` already shows the hash is done.
struct Placement {
    std::string from;
    std::string to;
    std::string proof;
    std::string hash;
};

struct Journal {
    std::vector<Placement> placements;  // in the order they are made
    std::vector<std::string> removals;  // made after the placements
};

// Writes the journal atomically; once it is in place, the publication is as good as made.
core::Status WriteJournal(const std::filesystem::path& root, const Journal& journal);
// The journal a run left; none when every publication was finished.
core::Result<std::optional<Journal>> ReadJournal(const std::filesystem::path& root);
// Makes the journal's moves and removals (those not made yet), then removes the journal.
core::Status CarryOut(const std::filesystem::path& root, const Journal& journal);
// CarryOut for a run that wrote the journal: a failure says that the publication is recorded and
// which command completes it.
core::Status CarryOutRecorded(const std::filesystem::path& root, const Journal& journal);
// The hash a placement's proof has now under `folder` (the file itself when `proof` is empty).
core::Result<std::string> ProofHash(const std::filesystem::path& path, std::string_view proof);

// What every verb that writes does first, under the repository's lock: finishes the publication
// an earlier run left (saying so) and removes whatever a killed run left in the pending folder.
core::Status FinishInterrupted(const std::filesystem::path& root, const Progress& progress);

}  // namespace publisher
