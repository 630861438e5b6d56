/*
 * Creates folders and opens files without going through symbolic links at the places this program
 * owns. MkdirOwn walks from the root to the target one component at a time, and OpenOwn opens a
 * single name; both call RemovePlantedLink when a link is in the way and then make the real thing.
 * MkdirExclusive instead leaves whatever holds the name alone and fails.
 */
#include "common/files/own_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace files {

namespace {

// A failed Lstat counts as no link, so OpenOwn then returns the error of its first open.
bool isLink(const fs::path& path) {
    auto info = Lstat(path);
    return info && info->isSymlink();
}

// Asks the open descriptor rather than the name, so the answer holds for the very file that will
// be written.
Status requireRegular(const File& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
        return std::unexpected(core::systemError("stat " + ToUtf8(file.path()),
                                                 std::error_code(errno, std::generic_category())));
    }
    if (!S_ISREG(st.st_mode)) {
        return core::fail("{} is not a regular file; refusing to write to it", ToUtf8(file.path()));
    }
    return {};
}

}  // namespace

Status RemovePlantedLink(const fs::path& path) {
    // A link that is already gone counts as removed.
    if (auto removed = Remove(path); !removed && !isNotExist(removed.error())) {
        return core::wrapped(
            "{} is a symbolic link where only this program's own files belong, and removing it "
            "failed: {}",
            ToUtf8(path), removed.error());
    }
    return {};
}

Status MkdirExclusive(const fs::path& path, unsigned permission) {
    auto abs = Absolute(path);
    if (!abs) return std::unexpected(abs.error());
#ifdef _WIN32
    (void)permission;  // Windows has no permission bits
    std::error_code ec;
    const bool created = fs::create_directory(*abs, ec);
    // create_directory reports an existing folder as false without an error. It becomes
    // file_exists here, the code on which CreateTempDir tries another name.
    if (!ec && !created) ec = std::make_error_code(std::errc::file_exists);
    if (ec) return std::unexpected(core::systemError("mkdir " + ToUtf8(*abs), ec));
#else
    if (::mkdir(abs->c_str(), static_cast<mode_t>(permission)) != 0) {
        return std::unexpected(core::systemError("mkdir " + ToUtf8(*abs),
                                                 std::error_code(errno, std::generic_category())));
    }
#endif
    return {};
}

Status MkdirOwn(const fs::path& root, const fs::path& path, unsigned permission) {
    auto absRoot = Absolute(root);
    if (!absRoot) return std::unexpected(absRoot.error());
    auto absPath = Absolute(path);
    if (!absPath) return std::unexpected(absPath.error());
    const fs::path relative = absPath->lexically_relative(*absRoot);
    // For root /a/b, the path /a/b/c gives "c" and passes, while /a/c gives "../c" and is refused.
    // The result is empty when no relative path exists, as between two drives.
    if (relative.empty() || *relative.begin() == "..") {
        return core::fail("mkdir {}: not inside {}", ToUtf8(*absPath), ToUtf8(*absRoot));
    }
    if (auto made = MkdirAll(*absRoot, permission); !made) return made;
    fs::path current = *absRoot;
    for (const fs::path& part : relative) {
        // A path equal to the root gives ".", which leaves nothing to make below it.
        if (part == ".") continue;
        current /= part;
        auto info = Lstat(current);
        if (info && info->isSymlink()) {
            if (auto removed = RemovePlantedLink(current); !removed) return removed;
            // Looked up again so that the freed name takes the branch for a missing folder below.
            info = Lstat(current);
        }
        if (!info) {
            if (!isNotExist(info.error())) return std::unexpected(info.error());
            if (auto made = MkdirAll(current, permission); !made) return made;
            // Made here, or by someone else at the same moment: either way it must be a folder
            // now, not a link that appeared in between.
            info = Lstat(current);
            if (!info) return std::unexpected(info.error());
        }
        if (!info->isDir()) {
            return core::fail("mkdir {}: {} is not a folder", ToUtf8(*absPath), ToUtf8(current));
        }
    }
    return {};
}

Result<File> OpenOwn(const fs::path& name, int flags, unsigned permission) {
    auto file = OpenFile(name, flags | O_NOFOLLOW, permission);
    if (!file && (flags & O_CREAT) != 0 && isLink(name)) {
        if (auto removed = RemovePlantedLink(name); !removed)
            return std::unexpected(removed.error());
        // Tried only once more: O_NOFOLLOW still applies, so a link that has come back makes this
        // open fail.
        file = OpenFile(name, flags | O_NOFOLLOW, permission);
    }
    if (!file) return file;
    if (auto regular = requireRegular(*file); !regular) return std::unexpected(regular.error());
    return file;
}

}  // namespace files
