#pragma once
// Private to the download engine: what resuming a transfer needs. A resumable transfer writes
// into a partial file beside its destination, ".NAME.SIZE-HASH24.partial", where SIZE and the
// first 24 hex digits of the SHA-256 come from the signed manifest, so that the bytes of
// content published before or since are never continued. A transfer holds an exclusive lock on
// its partial file while it writes it (flock on POSIX, LockFileEx on Windows), so that a second
// run on the same destination never writes into it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/files/files.hpp"
#include "zarn/repository/limits.hpp"

namespace zarn_repository {

inline constexpr std::string_view PARTIAL_SUFFIX = ".partial";
inline constexpr std::size_t PARTIAL_HASH_DIGITS = 24;

// The partial file of a destination; empty when the hash is no hash text.
std::string partialPathFor(const std::string& destination, const ExpectedContent& content);

// Takes an exclusive lock on an open file without waiting: false when another open of the file
// holds it. The lock ends when the file is closed.
core::Result<bool> tryLockExclusive(const files::File& file);

// Opens a partial file for writing, creating it when missing, and locks it. Fails, leaving the
// file alone, when another download holds it.
core::Result<files::File> openLockedPartial(const std::string& path);

// The names in a folder that may be partial files (hidden, ending in PARTIAL_SUFFIX); empty when
// the folder cannot be listed.
std::vector<std::string> partialNamesIn(const std::filesystem::path& folder);

// Removes the partial files of `fileName` in `folder` (among `names`) other than `keep`: kept
// bytes of content that has been replaced since. A partial file that another download holds is
// left alone.
void removeStalePartials(const std::filesystem::path& folder, const std::vector<std::string>& names,
                         std::string_view fileName, std::string_view keep);

// Whether a Content-Range value ("bytes A-B/T") gives exactly the rest of a file of `size` bytes
// from `offset` on.
bool continuesAt(std::string_view contentRange, std::int64_t offset, std::int64_t size);
// Whether a Content-Range value is exactly "bytes <first>-<last>/<size>".
bool coversRange(std::string_view contentRange, std::int64_t first, std::int64_t last,
                 std::int64_t size);

// The number of bytes in an open file, with its position moved to its end.
core::Result<std::int64_t> seekToEnd(files::File& file);
// Empties an open file and moves its position to the start.
core::Status truncateToStart(files::File& file);

}  // namespace zarn_repository
