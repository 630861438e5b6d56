#ifndef _WIN32
#include <dirent.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/core/path_text.hpp"
#include "common/files/files.hpp"
#include "common/files/syserr.hpp"

namespace files {

namespace {

std::atomic<bool> hardLinksDisabled{false};

#ifndef _WIN32
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
#endif

}  // namespace

void SetDisableHardLink(bool disabled) {
    hardLinksDisabled.store(disabled);
}
bool DisableHardLink() {
    return hardLinksDisabled.load();
}

Result<std::string> GetLongPath(const std::string& path) {
#ifdef _WIN32
    // The first two rules need no absolute path, and a "\\?\" path may not be resolvable as one.
    if (path.starts_with("\\\\")) return windowsLongPath(path, "");
    auto abs = Absolute(FromUtf8(path));
    if (!abs) return std::unexpected(abs.error());
    return windowsLongPath(path, ToUtf8(*abs));
#else
    auto abs = Absolute(FromUtf8(path));
    if (!abs) return std::unexpected(abs.error());
    return ToUtf8(*abs);
#endif
}

std::string windowsLongPath(std::string_view path, std::string_view absolute) {
    constexpr std::string_view longPrefix = "\\\\?\\";
    constexpr std::string_view networkPrefix = "\\\\";
    if (path.starts_with(longPrefix)) return std::string(path);
    if (path.starts_with(networkPrefix)) {
        return std::string("\\\\?\\UNC\\").append(path.substr(networkPrefix.size()));
    }
    return std::string(longPrefix).append(absolute);
}

Status CreateDirectory(const fs::path& path, bool ignoreExists) {
    auto info = Stat(path);
    if (!info) {
        if (isNotExist(info.error())) return MkdirAll(path, 0777);
        return std::unexpected(info.error());
    }
    if (!info->isDir()) return core::fail("{} is not a directory", ToUtf8(path));
    if (!ignoreExists) return core::fail("{} exists", ToUtf8(path));
    return {};
}

Result<bool> IsDirectory(const fs::path& path) {
    auto info = Stat(path);
    if (!info) {
        if (isNotExist(info.error())) return false;
        return std::unexpected(info.error());
    }
    return info->isDir();
}

Result<bool> Exists(const fs::path& path) {
    auto info = Stat(path);
    if (!info) {
        if (isNotExist(info.error())) return false;
        return std::unexpected(info.error());
    }
    return true;
}

#ifndef _WIN32
// Reads at most one entry name instead of listing the whole directory. (The Windows form, which
// cannot open a directory as a file, is beside the other Windows wrappers.)
Result<bool> IsEmpty(const fs::path& path) {
    auto file = Open(path);
    if (!file) return std::unexpected(file.error());
    int fd = ::dup(file->fd());
    if (fd < 0) return std::unexpected(detail::lastError("readdirent", file->path()));
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        int code = errno;
        ::close(fd);
        return std::unexpected(detail::pathError("readdirent", file->path(), code));
    }
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(dir.get());
        if (ent == nullptr) {
            if (errno != 0) return std::unexpected(detail::lastError("readdirent", file->path()));
            return true;
        }
        std::string_view name = ent->d_name;
        if (name != "." && name != "..") return false;
    }
}
#endif

// Symbolic links are counted as files and never followed, so a link to a directory cannot make
// the count loop or leave the tree.
Result<std::int64_t> CountFiles(const fs::path& directory) {
    auto entries = ReadDir(directory);
    if (!entries) return std::unexpected(entries.error());
    std::int64_t count = 0;
    for (const auto& entry : *entries) {
        if (entry.type == fs::file_type::directory) {
            auto below = CountFiles(directory / entry.name);
            if (!below) return std::unexpected(below.error());
            count += *below;
        } else {
            ++count;
        }
    }
    return count;
}

namespace {

// Copies every byte of `source` to `destination` and flushes it to the storage device. An
// existing destination is replaced; when it is already the source under another name (a hard
// link made earlier) there is nothing to copy, and truncating it would destroy the source. A
// symbolic link at the destination is replaced by the file rather than written through, so that
// a link can never redirect the copy to another place.
Status copyFile(const fs::path& source, const fs::path& destination) {
    auto in = Open(source);
    if (!in) return std::unexpected(in.error());
    if (auto existing = Lstat(destination)) {
        auto src = Stat(source);
        if (!src) return std::unexpected(src.error());
        if (existing->isRegular() && existing->device == src->device &&
            existing->inode == src->inode) {
            return {};
        }
        if (existing->isSymlink()) {
            if (auto removed = Remove(destination); !removed) return removed;
        }
    }
    auto out = Create(destination);
    if (!out) return std::unexpected(out.error());
    std::vector<char> buffer(1 << 20);
    for (;;) {
        auto n = in->read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto written = out->writeAll(buffer.data(), *n); !written) return written;
    }
    if (auto synced = out->sync(); !synced) return synced;
    return out->close();
}

}  // namespace

Status CopyFile(const fs::path& source, const fs::path& destination) {
    return copyFile(source, destination);
}

Status LinkOrCopyFile(const fs::path& source, const fs::path& destination) {
    auto info = Lstat(source);
    if (!info) return std::unexpected(info.error());
    if (info->isSymlink()) {
        auto target = ReadLink(source);
        if (!target) return std::unexpected(target.error());
        return Symlink(*target, destination);
    }
    if (!DisableHardLink() && Link(source, destination)) return {};
    return copyFile(source, destination);
}

// When the rename fails (another file system), the file is placed under a temporary name beside
// the destination and that is renamed over it: the destination is replaced, never written into,
// so a file that shares its data with another name (a hard link into another installation) keeps
// its content, and an existing file or link there is no obstacle.
Status MoveFile(const fs::path& source, const fs::path& destination) {
    auto absSource = Absolute(source);
    if (!absSource) return std::unexpected(absSource.error());
    auto absDestination = Absolute(destination);
    if (!absDestination) return std::unexpected(absDestination.error());
    if (Rename(*absSource, *absDestination)) return {};
    static std::atomic<std::uint64_t> counter{0};
    const fs::path beside =
        absDestination->parent_path() /
        FromUtf8(fmt::format(".{}.{}-{}.move", ToUtf8(absDestination->filename()), ::getpid(),
                             counter.fetch_add(1)));
    (void)Remove(beside);
    if (auto placed = LinkOrCopyFile(*absSource, beside); !placed) {
        (void)Remove(beside);
        return placed;
    }
    if (auto renamed = Rename(beside, *absDestination); !renamed) {
        (void)Remove(beside);
        return renamed;
    }
    (void)Remove(*absSource);
    return {};
}

// Both separators are honoured, because repository paths are written for Windows as well and a
// backslash there is as good as a slash.
Result<fs::path> JoinInside(const fs::path& folder, std::string_view relative) {
    auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
    bool drive =
        relative.size() >= 2 && relative[1] == ':' &&
        ((relative[0] >= 'a' && relative[0] <= 'z') || (relative[0] >= 'A' && relative[0] <= 'Z'));
    if ((!relative.empty() && isSeparator(relative[0])) || drive) {
        return core::fail("path \"{}\" is absolute; only paths inside {} are allowed", relative,
                          ToUtf8(folder));
    }
    if (relative.find('\0') != std::string_view::npos) {
        return core::fail("path \"{}\" contains a NUL character; it cannot be placed in {}",
                          std::string(relative.substr(0, relative.find('\0'))), ToUtf8(folder));
    }
    // Resolved as text, a path that ever climbs above the folder keeps a leading "..".
    const std::string_view parts[] = {relative};
    const auto cleaned = core::CleanPathElements(parts, '\\');
    if (!cleaned.elements.empty() && cleaned.elements.front() == "..") {
        return core::fail("path \"{}\" leads out of {}", relative, ToUtf8(folder));
    }
    return (folder / FromUtf8(relative)).lexically_normal();
}

}  // namespace files
