#pragma once
// An exclusive advisory lock on a file: flock(2) on POSIX systems, LockFileEx on Windows. The
// system releases it when the holder closes the file or its process ends, however it ends, so a
// killed holder never leaves a stale lock behind.

#include <optional>

#include "common/files/files.hpp"

namespace files {

class FileLock {
public:
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() = default;  // closing the file releases the lock

    // Opens the file (creating it, empty, when missing) and takes the lock without waiting.
    // Nothing when another open of the file holds it, in this process or another. A file that
    // was removed or replaced under its name while the lock was being taken is opened again, so
    // the lock held is always the one on the file the name leads to now.
    static Result<std::optional<FileLock>> TryAcquire(const fs::path& path);

    const fs::path& path() const { return file_.path(); }

    // Removes the file while the lock is still held (where the system allows it), then releases
    // the lock. A run waiting on the removed file then opens the name again.
    Status RemoveAndRelease();

private:
    explicit FileLock(File file) : file_(std::move(file)) {}
    File file_;
};

}  // namespace files
