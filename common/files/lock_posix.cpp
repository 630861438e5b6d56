/*
 * Takes and drops an flock lock on a named file. TryAcquire opens and locks the file, then has
 * stillNamed compare it with whatever the name leads to now, and starts over when they differ.
 * RemoveAndRelease removes the name before it closes the file, so a run that locks the old file
 * afterwards fails that comparison.
 */
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files/lock.hpp"
#include "common/files/syserr.hpp"

namespace files {

namespace {

// True when the name still leads to the open file.
Result<bool> stillNamed(const File& file) {
    struct stat open {};
    if (::fstat(file.fd(), &open) != 0)
        return std::unexpected(detail::lastError("fstat", file.path()));
    struct stat named {};
    if (::stat(file.path().c_str(), &named) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(detail::lastError("stat", file.path()));
    }
    // Inode numbers repeat across file systems, so the device must match too.
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::TryAcquire(const fs::path& path) {
    for (;;) {
        auto file = OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
        if (!file) return std::unexpected(file.error());
        int locked = 0;
        do {
            locked = ::flock(file->fd(), LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            if (errno == EWOULDBLOCK) return std::optional<FileLock>();
            return std::unexpected(detail::lastError("flock", file->path()));
        }
        auto named = stillNamed(*file);
        if (!named) return std::unexpected(named.error());
        if (*named) return std::optional<FileLock>(FileLock(std::move(*file)));
        // The holder before us removed the file as it finished: the lock on the old file
        // protects nothing.
    }
}

Status FileLock::RemoveAndRelease() {
    Status removed = Remove(file_.path());
    if (!removed && isNotExist(removed.error())) removed = {};
    // Closed even when the removal failed, so the lock is given up either way; the removal's error
    // is reported first.
    Status closed = file_.close();
    if (!removed) return removed;
    return closed;
}

}  // namespace files
