/*
 * Fills a file under a temporary name and puts it in place by renaming. Create opens it, Write
 * appends to it and Commit ends it; WriteFileAtomic runs the three in that order. A non-empty
 * temporary_ marks a file still pending: Write and Commit fail without one, and discard, which the
 * destructor and move assignment call, then has nothing to remove.
 */
#include "common/files/atomic_file.hpp"

#include <fcntl.h>

#include <random>
#include <utility>

#include <fmt/format.h>

namespace files {

namespace {

// A name that no other writer picks: the destination's name, a random part and ".tmp". The
// file is created exclusively, so a clash is retried with another name instead of sharing a file.
fs::path temporaryName(const fs::path& destination, std::mt19937_64& random) {
    // Staying in the same folder keeps the later rename within one file system. For "a.txt" and
    // the random value 31 the name is ".a.txt.000000000000001f.tmp".
    return destination.parent_path() /
           FromUtf8(fmt::format(".{}.{:016x}.tmp", ToUtf8(destination.filename()), random()));
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const fs::path& destination, unsigned permission) {
    auto abs = Absolute(destination);
    if (!abs) return std::unexpected(abs.error());
    std::mt19937_64 random(std::random_device{}());
    // Only a name clash is retried, up to attempt 10, so eleven names are tried at most.
    for (int attempt = 0;; ++attempt) {
        fs::path temporary = temporaryName(*abs, random);
        auto file = OpenFile(temporary, O_WRONLY | O_CREAT | O_EXCL, permission);
        if (file) return AtomicFile(std::move(*file), *abs, std::move(temporary));
        // The error names the destination: the temporary name means nothing to a reader.
        if (file.error().code() != std::errc::file_exists || attempt == 10) {
            return std::unexpected(core::systemError("open " + abs->string(), file.error().code()));
        }
    }
}

AtomicFile::AtomicFile(File file, fs::path destination, fs::path temporary)
    : file_(std::move(file)),
      destination_(std::move(destination)),
      temporary_(std::move(temporary)) {}

// A moved-from path need not be empty, so temporary_ is exchanged for an empty one; otherwise both
// destructors would remove the same file.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : file_(std::move(other.file_)),
      destination_(std::move(other.destination_)),
      temporary_(std::exchange(other.temporary_, {})) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        destination_ = std::move(other.destination_);
        temporary_ = std::exchange(other.temporary_, {});
    }
    return *this;
}

AtomicFile::~AtomicFile() {
    discard();
}

void AtomicFile::discard() {
    if (temporary_.empty()) return;
    (void)file_.close();
    (void)Remove(temporary_);
    temporary_.clear();
}

Status AtomicFile::Write(std::string_view data) {
    if (temporary_.empty())
        return core::fail("write {}: file already committed", ToUtf8(destination_));
    // A failed write leaves the file pending, so the caller must not go on to Commit.
    return file_.writeAll(data);
}

Status AtomicFile::Commit() {
    if (temporary_.empty())
        return core::fail("commit {}: file already committed", ToUtf8(destination_));
    // The sync comes before the rename, so that the new name never refers to content not yet
    // flushed.
    Status status = file_.sync();
    if (status) status = file_.close();
    if (status) status = Rename(temporary_, destination_);
    if (!status) {
        discard();
        return status;
    }
    temporary_.clear();
    return {};
}

Status WriteFileAtomic(const fs::path& destination, std::string_view content, unsigned permission) {
    auto file = AtomicFile::Create(destination, permission);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->Write(content); !written) return written;
    return file->Commit();
}

}  // namespace files
