#pragma once
// The single steps of a patch run, shared by ApplyPatch and CopyUnchangedFiles.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "common/archive/archive.hpp"
#include "common/core/error.hpp"
#include "common/executor/executor.hpp"
#include "common/manifest/manifest.hpp"
#include "common/progress/progress.hpp"
#include "common/xdelta/source_window.hpp"

namespace xdelta {

namespace fs = std::filesystem;

// The one outcome of a worker: the bytes it processed, or its error.
struct WorkerReport {
    std::int64_t bytes = 0;
    std::optional<core::Error> error;
};

// Joins a path from the patch to a folder, refusing one that is absolute, climbs out with "..",
// names the folder itself, or lies in the folder's metadata folder.
core::Result<fs::path> joinTarget(const fs::path& folder, std::string_view relative);

// Refuses a write or delete at `path` when a symbolic link among its parent directories leads
// outside `folder` or into its metadata folder.
core::Status checkNoLinkEscape(const fs::path& folder, const fs::path& path);
// checkNoLinkEscape for the many targets of one run: the folder is resolved once, and each parent
// folder once until forget() is called. Whoever places or removes a link or a folder inside the
// target calls forget(), so that the next target is resolved afresh.
class LinkEscapeCheck {
public:
    explicit LinkEscapeCheck(fs::path folder) : folder_(std::move(folder)) {}
    core::Status check(const fs::path& path);
    void forget() { safeParents_.clear(); }

private:
    fs::path folder_;
    std::optional<fs::path> root_;  // the folder resolved, once it was
    std::unordered_set<fs::path::string_type> safeParents_;
};
// Refuses an old file of a delta that, once every link on its way is resolved (its own
// included), lies outside `folder` or in its metadata folder.
core::Status checkOldFileInside(const fs::path& folder, const fs::path& oldFile);

// What a file written from the patch must turn out to be: its size and hash as the version's
// manifest lists them. A file that grows past the size is stopped there; one that ends with other
// bytes is refused before it takes the target's place.
struct ExpectedFile {
    std::string path;  // as the patch names it, for messages
    std::int64_t size = 0;
    std::string hash;
    unsigned mode = 0;  // the owner bits of its r, w and x flags; 0: none listed
};
// The manifest's entry for a file the patch writes, or "<path> not found in manifest" when it
// lists none (or only a folder) there.
core::Result<ExpectedFile> expectedFile(const manifest::Manifest& complete, std::string_view path);
// Refuses a file of `size` bytes with hash text `hash` that is not the expected one.
core::Status checkWritten(const ExpectedFile& expected, std::int64_t size, std::string_view hash);

// The source-window memory that the decoders of one run share.
struct DecodeMemory {
    explicit DecodeMemory(std::uint64_t cap) : cap(cap), budget(cap) {}
    const std::uint64_t cap;
    WindowBudget budget;
};

core::Status createDirectory(const fs::path& path, const progress::FileQueue& fileQueue);
core::Status deleteExistingFile(const fs::path& path, const progress::FileQueue& fileQueue);
core::Status movePatchedFile(const fs::path& outputFile, const fs::path& targetFile);
core::Status applySymlinkOperation(std::string_view relativePath, const fs::path& patchOutputPath,
                                   const fs::path& destinationPath, archive::Reader& stream);

// The outcome of a new file now in place at `target`, and its progress record; the bytes count
// only where progress is reported.
WorkerReport reportPlaced(const fs::path& target, std::int64_t size,
                          const progress::FileQueue& fileQueue);

// Worker bodies.
// Writes the entry's bytes into `staged` (a fresh name in the run's output folder), at most the
// expected size and hashed as they go, gives the file its permission bits and renames it to
// `target` once it is the expected file.
WorkerReport extractFile(archive::ReaderPtr stream, unsigned permission,
                         const ExpectedFile& expected, const fs::path& staged,
                         const fs::path& target, const progress::FileQueue& fileQueue);
// The new file as the archive holds it on the target's file system: given its permission bits
// and renamed into place. Nothing when it is no regular file or cannot be renamed (another file
// system): the caller copies it then.
std::optional<WorkerReport> moveNewFile(const fs::path& source, unsigned permission,
                                        const ExpectedFile& expected, const fs::path& target,
                                        const progress::FileQueue& fileQueue);
WorkerReport applyPatchFile(const fs::path& deltaPath, const fs::path& oldFile,
                            const fs::path& targetFile, const fs::path& outputFile,
                            const ExpectedFile& expected,
                            const executor::ExecutorFactory& getExecutorFunc, DecodeMemory& memory,
                            const progress::FileQueue& fileQueue);

}  // namespace xdelta
