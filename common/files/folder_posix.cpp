/*
 * Keeps one descriptor to a folder and performs each operation relative to it. Open obtains the
 * descriptor, and openFile, rename, lstat and chmod pass it on with a bare name, so they keep
 * reaching the same folder even if it is renamed meanwhile. The stored path serves error texts and
 * the path given to returned files, not lookups.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/files/folder.hpp"
#include "common/files/syserr.hpp"

namespace files {

namespace {

// A handle only to name files by (Linux): it needs no read permission on the folder.
#ifdef O_PATH
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
// Without O_PATH the folder must be readable. In both forms a link as the last part of the path is
// refused, while links earlier in it are followed.
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

}  // namespace

Result<Folder> Folder::Open(const fs::path& path) {
    return detail::onAbsolute(path, [](const fs::path& abs) -> Result<Folder> {
        for (;;) {
            int fd = ::open(abs.c_str(), FOLDER_FLAGS);
            if (fd >= 0) return Folder(fd, abs);
            if (errno != EINTR) return std::unexpected(detail::lastError("open", abs));
        }
    });
}

Result<File> Folder::openFile(std::string_view name, int flags, unsigned permission) const {
    // A string_view need not end in NUL, which the system call requires.
    const std::string text(name);
    bool linkRemoved = false;
    for (;;) {
        int fd = ::openat(fd_.get(), text.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(permission));
        if (fd >= 0) {
            File file(fd, path_ / text);
            // The opened file itself is examined, so a swap of the name after openat cannot change
            // the answer. On the early returns below, `file` closes the descriptor.
            struct stat st {};
            if (::fstat(fd, &st) != 0)
                return std::unexpected(detail::lastError("stat", file.path()));
            if (!S_ISREG(st.st_mode)) {
                return core::fail("{} is not a regular file; refusing to write to it",
                                  ToUtf8(file.path()));
            }
            return file;
        }
        if (errno == EINTR) continue;
        // ELOOP: a symbolic link at the name. Removed once; a link that comes back fails.
        if (errno == ELOOP && (flags & O_CREAT) != 0 && !linkRemoved) {
            // ENOENT means the link is already gone, which serves the retry as well.
            if (::unlinkat(fd_.get(), text.c_str(), 0) != 0 && errno != ENOENT) {
                return std::unexpected(detail::lastError("remove", path_ / text));
            }
            linkRemoved = true;
            continue;
        }
        return std::unexpected(detail::lastError("open", path_ / text));
    }
}

Status Folder::rename(std::string_view from, std::string_view to) const {
    const std::string fromText(from);
    const std::string toText(to);
    if (::renameat(fd_.get(), fromText.c_str(), fd_.get(), toText.c_str()) != 0) {
        // The source goes into the operation part of the text, so the error names both paths.
        return std::unexpected(detail::lastError(
            fmt::format("rename {}", (path_ / fromText).string()), path_ / toText));
    }
    return {};
}

Result<FileInfo> Folder::lstat(std::string_view name) const {
    const std::string text(name);
    struct stat st {};
    if (::fstatat(fd_.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(detail::lastError("lstat", path_ / text));
    }
    return detail::infoOf(st);
}

Status Folder::chmod(std::string_view name, unsigned permission) const {
    const std::string text(name);
    if (::fchmodat(fd_.get(), text.c_str(), static_cast<mode_t>(permission), 0) != 0) {
        return std::unexpected(detail::lastError("chmod", path_ / text));
    }
    return {};
}

}  // namespace files
