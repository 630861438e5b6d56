/*
 * Wraps the POSIX file calls, and adds the path conversions and whole-file helpers that Windows
 * builds share. Wrappers that take a path first make it absolute and clean, run the system call on
 * that form, and name it in the error when the call fails. The whole-file helpers go through
 * OpenFile, whose File carries the absolute path for later messages. Failures come back as values,
 * with the system's code kept so that callers can test for it.
 */
#include <fcntl.h>
#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "common/core/windows.hpp"
#include "common/files/files.hpp"
#include "common/files/syserr.hpp"

namespace files {

using detail::lastError;
using detail::onAbsolute;
using detail::pathError;

// Errors of this module carry the errno value in the system category; std::errc compares through
// the generic condition, so errors from std::filesystem are recognised too.
bool isNotExist(const core::Error& err) {
    // A path that runs through a regular file fails with ENOTDIR, which does not match here: only
    // a missing name counts.
    return err.code() == std::errc::no_such_file_or_directory;
}

// Windows paths hold wide characters, so the text is converted there; elsewhere the bytes are
// taken unchanged, whether or not they are valid UTF-8.
fs::path FromUtf8(std::string_view text) {
#ifdef _WIN32
    return fs::path(core::Widen(text));
#else
    return fs::path(text);
#endif
}

std::string ToUtf8(const fs::path& path) {
#ifdef _WIN32
    return core::Narrow(path.native());
#else
    return path.native();
#endif
}

#ifndef _WIN32
namespace {

// True for an absolute path that cleaning would leave as it is: no empty, "." or ".." part and
// no separator at the end. Every wrapper cleans its path, and most paths come clean already;
// cleaning takes the path apart into a list of parts, which costs more than the call itself
// where a run handles thousands of small files.
bool alreadyClean(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() == 1) return true;  // the root
    if (path.back() == '/') return false;
    std::size_t start = 1;
    // Each turn checks the part between two separators. In "/a//b" the second part starts and ends
    // at index 3, so it is empty and the path needs cleaning. After the last part, start is one
    // past the size, which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace
#endif

// Relative paths are resolved against the current directory; the result is cleaned of ".",
// ".." and doubled separators, and loses a trailing separator (except the root itself).
Result<fs::path> Absolute(const fs::path& path) {
#ifndef _WIN32
    if (alreadyClean(path.native())) return path;
#endif
#ifdef _WIN32
    // This standard library takes "\\server\share\..." for a path below the current drive's
    // root: network paths are cleaned after their two leading separators, and the "\\?\" and
    // "\\.\" device forms are taken as they are.
    const std::wstring& text = path.native();
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (text.size() > 2 && separator(text[0]) && separator(text[1])) {
        if (text[2] == L'?' || text[2] == L'.') return path;
        // Without its two leading separators the rest cleans like a relative path:
        // "server\share\a\..\b" becomes "server\share\b", and the separators are then put back in
        // front.
        fs::path rest = fs::path(text.substr(2)).lexically_normal();
        if (!rest.has_filename()) rest = rest.parent_path();
        return fs::path(L"\\\\" + rest.native());
    }
#endif
    fs::path full = path;
    // The current directory is asked for only here, so an absolute path still works when that
    // directory has been removed.
    if (!path.is_absolute()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return std::unexpected(core::systemError("getwd", ec));
        full = cwd / path;
    }
    // The cleaning is purely textual and reads no links: "/a/link/../b" becomes "/a/b" even when
    // the link leads to another folder.
    fs::path clean = full.lexically_normal();
    // "/a/b/" (or "C:\\a\\b\\") ends in an empty file name; the root itself keeps its separator.
    if (clean.has_relative_path() && !clean.has_filename()) clean = clean.parent_path();
    return clean;
}

#ifndef _WIN32

namespace {

fs::file_type typeOf(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return fs::file_type::regular;
        case S_IFDIR: return fs::file_type::directory;
        case S_IFLNK: return fs::file_type::symlink;
        case S_IFIFO: return fs::file_type::fifo;
        case S_IFSOCK: return fs::file_type::socket;
        case S_IFCHR: return fs::file_type::character;
        case S_IFBLK: return fs::file_type::block;
        default: return fs::file_type::unknown;
    }
}

// Directory entries may carry their type, which saves a stat call for each. File systems that
// don't supply it give DT_UNKNOWN, which ends up as unknown here and is looked up by ReadDir.
fs::file_type typeOfDirent(unsigned char type) {
    switch (type) {
        case DT_REG: return fs::file_type::regular;
        case DT_DIR: return fs::file_type::directory;
        case DT_LNK: return fs::file_type::symlink;
        case DT_FIFO: return fs::file_type::fifo;
        case DT_SOCK: return fs::file_type::socket;
        case DT_CHR: return fs::file_type::character;
        case DT_BLK: return fs::file_type::block;
        default: return fs::file_type::unknown;
    }
}

// Lets a unique_ptr close the directory stream on every way out of ReadDir, errors included.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

FileInfo detail::infoOf(const struct stat& st) {
    FileInfo info;
    info.type = typeOf(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine permission
    // bits, and drops the file type.
    info.mode = static_cast<fs::perms>(st.st_mode & 07777);
    auto since =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    std::chrono::sys_time<std::chrono::nanoseconds> sys(since);
    // stat counts from the Unix epoch, while file_clock may have another one, so the time must be
    // converted and not just copied as a number.
    info.modified = std::chrono::file_clock::from_sys(sys);
    // Device and inode together identify a file: two names with the same pair lead to the same
    // one.
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    return info;
}

// The permission matters only when the flags create a file, and the umask still reduces it. An
// open interrupted by a signal is tried again; other errors are returned at once.
Result<File> OpenFile(const fs::path& name, int flags, unsigned permission) {
    return onAbsolute(name, [&](const fs::path& abs) -> Result<File> {
        for (;;) {
            int fd = ::open(abs.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(permission));
            if (fd >= 0) return File(fd, abs);
            if (errno != EINTR) return std::unexpected(lastError("open", abs));
        }
    });
}

// Follows links, so a link whose target is gone is reported as not existing.
Result<FileInfo> Stat(const fs::path& name) {
    return onAbsolute(name, [&](const fs::path& abs) -> Result<FileInfo> {
        struct stat st {};
        if (::stat(abs.c_str(), &st) != 0) return std::unexpected(lastError("stat", abs));
        return detail::infoOf(st);
    });
}

// Describes a link itself and not its target, so a link that leads nowhere is still found.
Result<FileInfo> Lstat(const fs::path& name) {
    return onAbsolute(name, [&](const fs::path& abs) -> Result<FileInfo> {
        struct stat st {};
        if (::lstat(abs.c_str(), &st) != 0) return std::unexpected(lastError("lstat", abs));
        return detail::infoOf(st);
    });
}

namespace {

// Creates `abs` and its missing parents. A directory that appears meanwhile (another thread
// creating the same tree) is no error.
Status mkdirAllAbsolute(const fs::path& abs, mode_t permission) {
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as that folder. Any failure of this
    // call leads on to the attempt below, whose own error is then the one reported.
    if (::stat(abs.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(pathError("mkdir", abs, ENOTDIR));
    }
    fs::path parent = abs.parent_path();
    // The root is its own parent, which ends the recursion. For "/a/b" with neither present, "/a"
    // is made first and "/a/b" after it.
    if (!parent.empty() && parent != abs) {
        if (auto made = mkdirAllAbsolute(parent, permission); !made) return made;
    }
    if (::mkdir(abs.c_str(), permission) != 0) {
        // Saved before lstat, which may overwrite errno. lstat does not follow links, so a
        // dangling link holding the name remains an error.
        int code = errno;
        if (::lstat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(pathError("mkdir", abs, code));
    }
    return {};
}

}  // namespace

// Each missing parent gets the same permission, reduced by the umask; folders that already exist
// keep theirs.
Status MkdirAll(const fs::path& path, unsigned permission) {
    return onAbsolute(path, [&](const fs::path& abs) {
        return mkdirAllAbsolute(abs, static_cast<mode_t>(permission));
    });
}

// One file (unlink) or one empty directory (rmdir). The error of the call that fits the path is
// reported: rmdir's unless it merely says the path is not a directory.
Status Remove(const fs::path& name) {
    return onAbsolute(name, [&](const fs::path& abs) -> Status {
        // unlink removes a link itself and leaves its target alone. For a folder that is not empty
        // both calls fail, and rmdir's "not empty" is reported; for a file rmdir gives ENOTDIR, so
        // unlink's reason is reported.
        if (::unlink(abs.c_str()) == 0) return {};
        int unlinkErr = errno;
        if (::rmdir(abs.c_str()) == 0) return {};
        int rmdirErr = errno;
        return std::unexpected(
            pathError("remove", abs, rmdirErr != ENOTDIR ? rmdirErr : unlinkErr));
    });
}

Result<std::vector<DirEntry>> ReadDir(const fs::path& path) {
    return onAbsolute(path, [&](const fs::path& abs) -> Result<std::vector<DirEntry>> {
        std::unique_ptr<DIR, DirCloser> dir(::opendir(abs.c_str()));
        if (!dir) return std::unexpected(lastError("open", abs));
        std::vector<DirEntry> entries;
        for (;;) {
            // readdir returns null both at the end and on failure. Only errno tells them apart, so
            // it must be zero before each call.
            errno = 0;
            struct dirent* ent = ::readdir(dir.get());
            if (ent == nullptr) {
                if (errno != 0) return std::unexpected(lastError("readdirent", abs));
                break;
            }
            std::string name = ent->d_name;
            if (name == "." || name == "..") continue;
            fs::file_type type = typeOfDirent(ent->d_type);
            if (type == fs::file_type::unknown) {
                struct stat st {};
                // Links are not followed, so a link is still listed as one. An entry that cannot
                // be examined, perhaps because it was just removed, stays in the list with type
                // unknown.
                if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    type = typeOf(st.st_mode);
                }
            }
            entries.push_back({std::move(name), type});
        }
        // The system returns entries in no fixed order. Sorting by bytes makes the result
        // repeatable, with "B" before "a".
        std::sort(entries.begin(), entries.end(),
                  [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
        return entries;
    });
}

Result<std::string> ReadLink(const fs::path& name) {
    return onAbsolute(name, [&](const fs::path& abs) -> Result<std::string> {
        std::string buffer(256, '\0');
        for (;;) {
            ssize_t n = ::readlink(abs.c_str(), buffer.data(), buffer.size());
            if (n < 0) return std::unexpected(lastError("readlink", abs));
            // readlink cuts a long target without saying so and adds no terminator, so a full
            // buffer may hold only part of it. A target of 256 bytes fills the first buffer and is
            // read again with 512.
            if (static_cast<std::size_t>(n) < buffer.size()) {
                buffer.resize(static_cast<std::size_t>(n));
                return buffer;
            }
            buffer.resize(buffer.size() * 2);
        }
    });
}

// The target text is stored as it stands (a relative target stays relative to the link).
Status Symlink(const std::string& target, const fs::path& link) {
    return onAbsolute(link, [&](const fs::path& abs) -> Status {
        // Nothing is replaced: a name already taken, even by a dangling link, makes this fail.
        if (::symlink(target.c_str(), abs.c_str()) != 0) {
            return std::unexpected(lastError(fmt::format("symlink {}", target), abs));
        }
        return {};
    });
}

Status Chmod(const fs::path& name, unsigned permission) {
    return onAbsolute(name, [&](const fs::path& abs) -> Status {
        // Follows links, and sets the bits exactly as given: the umask applies to creation only.
        if (::chmod(abs.c_str(), static_cast<mode_t>(permission)) != 0) {
            return std::unexpected(lastError("chmod", abs));
        }
        return {};
    });
}

Status Rename(const fs::path& from, const fs::path& to) {
    auto absFrom = Absolute(from);
    if (!absFrom) return std::unexpected(absFrom.error());
    return onAbsolute(to, [&](const fs::path& absTo) -> Status {
        // An existing file at the new name is replaced in one step. Nothing is copied, so a move
        // to another file system fails with EXDEV.
        if (::rename(absFrom->c_str(), absTo.c_str()) != 0) {
            return std::unexpected(lastError(fmt::format("rename {}", absFrom->string()), absTo));
        }
        return {};
    });
}

Status RenameNoReplace(const fs::path& from, const fs::path& to) {
    auto absFrom = Absolute(from);
    if (!absFrom) return std::unexpected(absFrom.error());
    return onAbsolute(to, [&](const fs::path& absTo) -> Status {
#ifdef RENAME_NOREPLACE
        // The kernel checks the name and moves the file as one step, so no other process can take
        // the name in between. A name already taken gives EEXIST.
        if (::renameat2(AT_FDCWD, absFrom->c_str(), AT_FDCWD, absTo.c_str(), RENAME_NOREPLACE) ==
            0) {
            return {};
        }
#else
        // Without the flag the call fails with ENOSYS instead of falling back to a rename that
        // could replace something.
        errno = ENOSYS;
#endif
        return std::unexpected(lastError(fmt::format("rename {}", absFrom->string()), absTo));
    });
}

// Makes a hard link: both names then lead to the same inode, so they must be on one file system.
Status Link(const fs::path& existing, const fs::path& link) {
    auto absExisting = Absolute(existing);
    if (!absExisting) return std::unexpected(absExisting.error());
    return onAbsolute(link, [&](const fs::path& absLink) -> Status {
        if (::link(absExisting->c_str(), absLink.c_str()) != 0) {
            return std::unexpected(
                lastError(fmt::format("link {}", absExisting->string()), absLink));
        }
        return {};
    });
}

namespace {

struct timespec toTimespec(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Division rounds toward zero, but the system takes only nanoseconds from 0 to 999999999. For
    // 1.5 seconds before the epoch, -1 s and -500000000 ns become -2 s and 500000000 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1'000'000'000;
        ts.tv_sec -= 1;
    }
    return ts;
}

}  // namespace

Status Chtimes(const fs::path& name, std::chrono::system_clock::time_point accessed,
               std::chrono::system_clock::time_point modified) {
    return onAbsolute(name, [&](const fs::path& abs) -> Status {
        // The system expects the access time first and the modification time second. The zero
        // flags below make it follow a link to its target.
        struct timespec times[2] = {toTimespec(accessed), toTimespec(modified)};
        if (::utimensat(AT_FDCWD, abs.c_str(), times, 0) != 0) {
            return std::unexpected(lastError("chtimes", abs));
        }
        return {};
    });
}

Status File::setTimes(std::chrono::system_clock::time_point accessed,
                      std::chrono::system_clock::time_point modified) {
    const struct timespec times[2] = {toTimespec(accessed), toTimespec(modified)};
    // Works on the open descriptor, so the times reach this file even if its name has since been
    // moved or replaced.
    if (::futimens(fd_.get(), times) != 0) return std::unexpected(lastError("chtimes", path_));
    return {};
}

Status RemoveAll(const fs::path& path) {
    return onAbsolute(path, [&](const fs::path& abs) -> Status {
        std::error_code ec;
        fs::remove_all(abs, ec);
        // Unlike Remove, a path that is already gone counts as success. Links inside the tree are
        // removed, not followed.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return std::unexpected(core::systemError(fmt::format("remove {}", ToUtf8(abs)), ec));
        }
        return {};
    });
}

#endif  // !_WIN32

Result<File> Create(const fs::path& name) {
    // An existing file is emptied and keeps its permissions; a new one gets 0666 less the umask.
    return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

Result<File> Open(const fs::path& name) {
    return OpenFile(name, O_RDONLY, 0);
}

Result<std::string> ReadFile(const fs::path& name, std::uint64_t maxBytes) {
    auto file = Open(name);
    if (!file) return std::unexpected(file.error());
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        auto n = file->read(buffer, sizeof buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        // Counts the bytes actually read, not a size asked for beforehand, so a file that grows
        // meanwhile is caught too. The check comes before the append: with a limit of 10, ten
        // bytes pass and an eleventh fails the whole read.
        if (content.size() + *n > maxBytes) {
            return core::fail("read {}: larger than {} bytes", ToUtf8(file->path()), maxBytes);
        }
        content.append(buffer, *n);
    }
    return content;
}

Status WriteFile(const fs::path& name, std::string_view content, unsigned permission) {
    // The old content is gone as soon as this succeeds, so a failure while writing leaves a
    // shortened file under the name. The permission applies only when the file is created here.
    auto file = OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, permission);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->writeAll(content); !written) return written;
    // Some file systems report a failed write only at closing, so this result is returned and not
    // dropped.
    return file->close();
}

}  // namespace files
