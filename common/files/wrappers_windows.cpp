// The Windows forms of the file-system wrappers. Every call goes to the wide ("W") API with the
// long form of the absolute path ("\\?\C:\..." or "\\?\UNC\server\..."), so paths beyond the
// classic 260 characters work without any system setting.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/core/win_handle.hpp"
#include "common/core/windows.hpp"
#include "common/files/files.hpp"
#include "common/files/syserr.hpp"

namespace files {

using detail::lastError;
using detail::onAbsolute;

namespace {

// The "\\?\" form of an absolute path, which the wide API takes beyond 260 characters.
std::wstring longPath(const fs::path& abs) {
    const std::wstring& text = abs.native();
    if (text.starts_with(L"\\\\?\\")) return text;
    if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
    return L"\\\\?\\" + text;
}

// "<operation> <path>: <Windows message>".
core::Error win32Error(std::string_view operation, const fs::path& path, DWORD code) {
    return core::Win32Error(fmt::format("{} {}", operation, ToUtf8(path)), code);
}

// Opens a file or directory for asking about it (no read or write access, nothing locked).
core::WinHandle openForQuery(const fs::path& abs, bool followLinks, DWORD access = 0) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    return core::WinHandle(CreateFileW(longPath(abs).c_str(), access,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, flags, nullptr));
}

// Windows' FILETIME counts 100-nanosecond steps since 1601-01-01 UTC.
constexpr std::int64_t UNIX_EPOCH_IN_100NS = 116444736000000000LL;

std::chrono::system_clock::time_point fromFileTime(FILETIME time) {
    const std::int64_t ticks =
        (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds((ticks - UNIX_EPOCH_IN_100NS) * 100)));
}

FILETIME toFileTime(std::chrono::system_clock::time_point t) {
    const std::int64_t ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
        UNIX_EPOCH_IN_100NS;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffff);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

bool isSymlinkTag(DWORD attributes, DWORD reparseTag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

// The reparse tag of an opened reparse point (0 when it has none).
DWORD reparseTagOf(HANDLE handle, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return 0;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return 0;
    return tag.ReparseTag;
}

// Permission bits as Windows knows them: only the read-only attribute, shown as a missing
// write bit for everybody.
fs::perms modeOf(DWORD attributes) {
    fs::perms mode = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        mode |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        mode |= fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    }
    return mode;
}

Result<FileInfo> statAbsolute(const fs::path& abs, bool followLinks, std::string_view op) {
    core::WinHandle handle = openForQuery(abs, followLinks);
    if (!handle.valid()) return std::unexpected(win32Error(op, abs, GetLastError()));
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(handle.get(), &data)) {
        return std::unexpected(win32Error(op, abs, GetLastError()));
    }
    FileInfo info;
    if (!followLinks &&
        isSymlinkTag(data.dwFileAttributes, reparseTagOf(handle.get(), data.dwFileAttributes))) {
        info.type = fs::file_type::symlink;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        info.type = fs::file_type::directory;
    } else {
        info.type = fs::file_type::regular;
    }
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (info.type == fs::file_type::directory) info.size = 0;
    info.mode = modeOf(data.dwFileAttributes);
    info.modified = std::chrono::file_clock::from_sys(fromFileTime(data.ftLastWriteTime));
    info.device = data.dwVolumeSerialNumber;
    info.inode = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
    return info;
}

}  // namespace

// open(2) flags turned into CreateFileW's terms; the handle then becomes a C runtime descriptor
// in binary mode, never handed to child processes. Others may read, write, rename and delete
// the file while it is open, as on POSIX systems. Only the owner write bit of the permission has
// an effect: without it a new file is read-only.
Result<File> OpenFile(const fs::path& name, int flags, unsigned permission) {
    return onAbsolute(name, [&](const fs::path& abs) -> Result<File> {
        if ((flags & O_NOFOLLOW) != 0) {
            auto info = statAbsolute(abs, false, "open");
            if (info && info->isSymlink()) {
                return std::unexpected(detail::pathError("open", abs, ELOOP));
            }
        }
        DWORD access = GENERIC_READ;
        if ((flags & O_ACCMODE) == O_WRONLY) access = GENERIC_WRITE;
        if ((flags & O_ACCMODE) == O_RDWR) access = GENERIC_READ | GENERIC_WRITE;
        if ((flags & O_APPEND) != 0) access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA;
        DWORD disposition = OPEN_EXISTING;
        if ((flags & O_CREAT) != 0) {
            if ((flags & O_EXCL) != 0) {
                disposition = CREATE_NEW;
            } else if ((flags & O_TRUNC) != 0) {
                disposition = CREATE_ALWAYS;
            } else {
                disposition = OPEN_ALWAYS;
            }
        } else if ((flags & O_TRUNC) != 0) {
            disposition = TRUNCATE_EXISTING;
        }
        const DWORD attributes =
            (permission & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
        HANDLE handle = CreateFileW(longPath(abs).c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    disposition, attributes, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return std::unexpected(win32Error("open", abs, GetLastError()));
        }
        const int mode = (flags & (O_ACCMODE | O_APPEND)) | _O_BINARY;
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), mode);
        if (fd < 0) {
            CloseHandle(handle);
            return std::unexpected(lastError("open", abs));
        }
        return File(fd, abs);
    });
}

Result<FileInfo> Stat(const fs::path& name) {
    return onAbsolute(name, [&](const fs::path& abs) { return statAbsolute(abs, true, "stat"); });
}

Result<FileInfo> Lstat(const fs::path& name) {
    return onAbsolute(name, [&](const fs::path& abs) { return statAbsolute(abs, false, "lstat"); });
}

namespace {

// Creates `abs` and its missing parents. A directory that appears meanwhile (another thread
// creating the same tree) is no error.
Status mkdirAllAbsolute(const fs::path& abs) {
    DWORD attributes = GetFileAttributesW(longPath(abs).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return std::unexpected(detail::pathError("mkdir", abs, ENOTDIR));
    }
    fs::path parent = abs.parent_path();
    if (!parent.empty() && parent != abs && parent != abs.root_path()) {
        if (auto made = mkdirAllAbsolute(parent); !made) return made;
    }
    if (!CreateDirectoryW(longPath(abs).c_str(), nullptr)) {
        DWORD code = GetLastError();
        attributes = GetFileAttributesW(longPath(abs).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return {};
        return std::unexpected(win32Error("mkdir", abs, code));
    }
    return {};
}

}  // namespace

Status MkdirAll(const fs::path& path, unsigned /*permission: Windows has none*/) {
    return onAbsolute(path, [&](const fs::path& abs) { return mkdirAllAbsolute(abs); });
}

namespace {

// One file, one empty directory or one link. A read-only file is removed too, as on POSIX
// systems, where only the folder's permission counts.
Status removeAbsolute(const fs::path& abs) {
    const std::wstring path = longPath(abs);
    if (DeleteFileW(path.c_str())) return {};
    DWORD deleteErr = GetLastError();
    if (RemoveDirectoryW(path.c_str())) return {};
    DWORD rmdirErr = GetLastError();
    if (deleteErr == ERROR_ACCESS_DENIED) {
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) ==
                FILE_ATTRIBUTE_READONLY &&
            SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
            if (DeleteFileW(path.c_str())) return {};
            deleteErr = GetLastError();
            SetFileAttributesW(path.c_str(), attributes);
        }
    }
    // RemoveDirectory's error fits unless the path is no directory at all.
    return std::unexpected(
        win32Error("remove", abs, rmdirErr != ERROR_DIRECTORY ? rmdirErr : deleteErr));
}

}  // namespace

Status Remove(const fs::path& name) {
    return onAbsolute(name, removeAbsolute);
}

namespace {

// Calls `visit(name, type)` for each entry of the directory except "." and ".."; `visit`
// returns false to stop.
template <class Visit>
Status listAbsolute(const fs::path& abs, Visit&& visit) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW((longPath(abs) + L"\\*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return std::unexpected(win32Error("open", abs, GetLastError()));
    Status result;
    do {
        std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        fs::file_type type = fs::file_type::regular;
        if (isSymlinkTag(data.dwFileAttributes, data.dwReserved0)) {
            type = fs::file_type::symlink;
        } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            type = fs::file_type::directory;
        }
        if (!visit(core::Narrow(name), type)) break;
    } while (FindNextFileW(find, &data));
    DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES && code != ERROR_SUCCESS) {
        result = std::unexpected(win32Error("readdirent", abs, code));
    }
    return result;
}

// Removes a tree through the long-path API (std::filesystem's remove_all stops at 260
// characters and at read-only files). Links are removed themselves, never followed; the removal
// goes on past a failure and reports the first one.
Status removeAllAbsolute(const fs::path& abs) {
    const DWORD attributes = GetFileAttributesW(longPath(abs).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        return std::unexpected(win32Error("remove", abs, code));
    }
    Status first;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        std::vector<std::string> names;
        auto listed = listAbsolute(abs, [&](std::string name, fs::file_type) {
            names.push_back(std::move(name));
            return true;
        });
        if (!listed) return listed;
        for (const std::string& name : names) {
            auto removed = removeAllAbsolute(abs / core::Widen(name));
            if (!removed && first) first = removed;
        }
    }
    auto removed = removeAbsolute(abs);
    if (!removed && first) first = removed;
    return first;
}

}  // namespace

Status RemoveAll(const fs::path& path) {
    return onAbsolute(path, removeAllAbsolute);
}

Result<std::vector<DirEntry>> ReadDir(const fs::path& path) {
    return onAbsolute(path, [&](const fs::path& abs) -> Result<std::vector<DirEntry>> {
        std::vector<DirEntry> entries;
        auto listed = listAbsolute(abs, [&](std::string name, fs::file_type type) {
            entries.push_back({std::move(name), type});
            return true;
        });
        if (!listed) return std::unexpected(listed.error());
        std::sort(entries.begin(), entries.end(),
                  [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
        return entries;
    });
}

// Looks for one entry name instead of listing the whole directory.
Result<bool> IsEmpty(const fs::path& path) {
    return onAbsolute(path, [&](const fs::path& abs) -> Result<bool> {
        bool empty = true;
        auto listed = listAbsolute(abs, [&](const std::string&, fs::file_type) {
            empty = false;
            return false;
        });
        if (!listed) return std::unexpected(listed.error());
        return empty;
    });
}

namespace {

// The symbolic-link part of the reparse data that FSCTL_GET_REPARSE_POINT returns (the layout
// of REPARSE_DATA_BUFFER, which only the driver kit's headers declare).
struct SymlinkReparseData {
    ULONG tag;
    USHORT dataLength;
    USHORT reserved;
    USHORT substituteNameOffset;
    USHORT substituteNameLength;
    USHORT printNameOffset;
    USHORT printNameLength;
    ULONG flags;  // absent for mount points, whose path buffer starts here
};
constexpr ULONG RELATIVE_LINK_FLAG = 1;

}  // namespace

// The target text as the link stores it: the print name, with "/" as written by Symlink turned
// back from Windows' "\".
Result<std::string> ReadLink(const fs::path& name) {
    return onAbsolute(name, [&](const fs::path& abs) -> Result<std::string> {
        core::WinHandle handle = openForQuery(abs, false);
        if (!handle.valid()) return std::unexpected(win32Error("readlink", abs, GetLastError()));
        std::vector<char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
        DWORD size = 0;
        if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &size, nullptr)) {
            return std::unexpected(win32Error("readlink", abs, GetLastError()));
        }
        SymlinkReparseData header{};
        std::memcpy(&header, buffer.data(), std::min<std::size_t>(sizeof header, size));
        std::size_t pathStart = sizeof header;
        if (header.tag == IO_REPARSE_TAG_MOUNT_POINT) {
            pathStart -= sizeof header.flags;
        } else if (header.tag != IO_REPARSE_TAG_SYMLINK) {
            return std::unexpected(detail::pathError("readlink", abs, EINVAL));
        }
        const std::size_t offset = pathStart + header.printNameOffset;
        if (offset + header.printNameLength > size) {
            return std::unexpected(detail::pathError("readlink", abs, EINVAL));
        }
        std::wstring target(header.printNameLength / sizeof(wchar_t), L'\0');
        std::memcpy(target.data(), buffer.data() + offset, header.printNameLength);
        if (header.tag == IO_REPARSE_TAG_SYMLINK && (header.flags & RELATIVE_LINK_FLAG) != 0) {
            std::replace(target.begin(), target.end(), L'\\', L'/');
        }
        return core::Narrow(target);
    });
}

// Windows needs to know whether a link points at a directory: the target is looked up from the
// link's folder, as the link will resolve it. Links are created without the administrator right
// where the system allows that (developer mode).
Status Symlink(const std::string& target, const fs::path& link) {
    return onAbsolute(link, [&](const fs::path& abs) -> Status {
        std::wstring wideTarget = core::Widen(target);
        std::replace(wideTarget.begin(), wideTarget.end(), L'/', L'\\');
        fs::path resolved = fs::path(wideTarget).is_absolute()
                                ? fs::path(wideTarget)
                                : (abs.parent_path() / wideTarget).lexically_normal();
        DWORD attributes = GetFileAttributesW(longPath(resolved).c_str());
        DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
        if (!CreateSymbolicLinkW(longPath(abs).c_str(), wideTarget.c_str(), flags)) {
            return std::unexpected(
                win32Error(fmt::format("symlink {}", target), abs, GetLastError()));
        }
        // Some systems (Wine among them) report success without making the link; a patch that
        // relies on it must fail instead of leaving the path missing.
        auto made = statAbsolute(abs, false, "symlink");
        if (!made || !made->isSymlink()) {
            return std::unexpected(
                win32Error(fmt::format("symlink {}", target), abs, ERROR_NOT_SUPPORTED));
        }
        return {};
    });
}

// Only the owner write bit counts: without it the file becomes read-only.
Status Chmod(const fs::path& name, unsigned permission) {
    return onAbsolute(name, [&](const fs::path& abs) -> Status {
        const std::wstring path = longPath(abs);
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return std::unexpected(win32Error("chmod", abs, GetLastError()));
        }
        if ((permission & 0200) != 0) {
            attributes &= ~FILE_ATTRIBUTE_READONLY;
        } else {
            attributes |= FILE_ATTRIBUTE_READONLY;
        }
        if (!SetFileAttributesW(path.c_str(), attributes)) {
            return std::unexpected(win32Error("chmod", abs, GetLastError()));
        }
        return {};
    });
}

Status Rename(const fs::path& from, const fs::path& to) {
    auto absFrom = Absolute(from);
    if (!absFrom) return std::unexpected(absFrom.error());
    return onAbsolute(to, [&](const fs::path& absTo) -> Status {
        if (!MoveFileExW(longPath(*absFrom).c_str(), longPath(absTo).c_str(),
                         MOVEFILE_REPLACE_EXISTING)) {
            return std::unexpected(
                win32Error(fmt::format("rename {}", absFrom->string()), absTo, GetLastError()));
        }
        return {};
    });
}

Status RenameNoReplace(const fs::path& from, const fs::path& to) {
    auto absFrom = Absolute(from);
    if (!absFrom) return std::unexpected(absFrom.error());
    return onAbsolute(to, [&](const fs::path& absTo) -> Status {
        if (!MoveFileExW(longPath(*absFrom).c_str(), longPath(absTo).c_str(), 0)) {
            return std::unexpected(
                win32Error(fmt::format("rename {}", absFrom->string()), absTo, GetLastError()));
        }
        return {};
    });
}

Status Link(const fs::path& existing, const fs::path& link) {
    auto absExisting = Absolute(existing);
    if (!absExisting) return std::unexpected(absExisting.error());
    return onAbsolute(link, [&](const fs::path& absLink) -> Status {
        if (!CreateHardLinkW(longPath(absLink).c_str(), longPath(*absExisting).c_str(), nullptr)) {
            return std::unexpected(
                win32Error(fmt::format("link {}", absExisting->string()), absLink, GetLastError()));
        }
        return {};
    });
}

Status Chtimes(const fs::path& name, std::chrono::system_clock::time_point accessed,
               std::chrono::system_clock::time_point modified) {
    return onAbsolute(name, [&](const fs::path& abs) -> Status {
        core::WinHandle handle = openForQuery(abs, true, FILE_WRITE_ATTRIBUTES);
        if (!handle.valid()) return std::unexpected(win32Error("chtimes", abs, GetLastError()));
        FILETIME access = toFileTime(accessed);
        FILETIME write = toFileTime(modified);
        if (!SetFileTime(handle.get(), nullptr, &access, &write)) {
            return std::unexpected(win32Error("chtimes", abs, GetLastError()));
        }
        return {};
    });
}

Status File::setTimes(std::chrono::system_clock::time_point accessed,
                      std::chrono::system_clock::time_point modified) {
    FILETIME access = toFileTime(accessed);
    FILETIME write = toFileTime(modified);
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_.get()));
    if (!SetFileTime(handle, nullptr, &access, &write)) {
        return std::unexpected(win32Error("chtimes", path_, GetLastError()));
    }
    return {};
}
}  // namespace files
