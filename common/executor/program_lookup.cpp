/*
 * Looks for a helper program in a list of folders and, on POSIX systems, refuses one that other
 * accounts could alter. FindInstalledProgram tries the caller's folder first, then the absolute
 * PATH entries, and hands its first hit to CheckNotWritableByOthers. That check puts the file,
 * then each folder up to the root, to whoElseMayChange, whose non-empty answer becomes part of the
 * error text.
 */
#include "common/executor/program_lookup.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace executor {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char PATH_LIST_SEPARATOR = ';';
#else
constexpr char PATH_LIST_SEPARATOR = ':';
#endif

// On Linux "/usr/bin::bin:/bin" yields /usr/bin and /bin; an unset PATH yields an empty list.
std::vector<fs::path> absolutePathFolders() {
    std::vector<fs::path> folders;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return folders;
    for (std::string_view dirs = path; !dirs.empty();) {
        const auto end = dirs.find(PATH_LIST_SEPARATOR);
        const fs::path dir(std::string(dirs.substr(0, end)));
        if (dir.is_absolute()) folders.push_back(dir);
        // npos + 1 would wrap to 0, so remove_prefix would cut nothing and the loop would never
        // end.
        if (end == std::string_view::npos) break;
        dirs.remove_prefix(end + 1);
    }
    return folders;
}

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

#ifndef _WIN32
// Why another account could change the file or folder at `path`; empty when none can.
std::string whoElseMayChange(const fs::path& path, bool isFolder) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "cannot be examined";
    if (info.st_uid != 0 && info.st_uid != geteuid()) {
        return fmt::format("belongs to another account (user {})", info.st_uid);
    }
    // Mode 1777 passes on a folder, while 0775 is refused for its group bit (0775 & 0022 = 0020).
    // On a file the sticky bit restrains nobody and is not counted.
    const bool sticky = isFolder && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
        return fmt::format("is writable by other accounts (mode {:04o})", info.st_mode & 07777);
    }
    return {};
}
#endif

}  // namespace

core::Result<fs::path> OwnFolder() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A path too long for the buffer is cut and the buffer's size returned, so that value means
    // failure just as 0 does.
    if (length == 0 || length >= buffer.size()) {
        return std::unexpected(core::systemError(
            "the program's own path",
            std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    }
    buffer.resize(length);
    return fs::path(buffer).parent_path();
#else
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(core::systemError("the program's own path", ec));
    return self.parent_path();
#endif
}

core::Result<fs::path> FindInstalledProgram(const std::string& name, const fs::path& ownFolder) {
    std::vector<fs::path> folders;
    if (!ownFolder.empty()) folders.push_back(ownFolder);
    for (auto& folder : absolutePathFolders()) folders.push_back(std::move(folder));
    for (const auto& folder : folders) {
        const fs::path candidate = folder / name;
        if (!isRegularFile(candidate)) continue;
        // The first hit settles the search: a refusal is returned at once, and later folders are
        // not tried.
        if (auto checked = CheckNotWritableByOthers(candidate); !checked) {
            return std::unexpected(checked.error());
        }
        return candidate;
    }
    std::string searched;
    for (const auto& folder : folders) {
        searched += (searched.empty() ? "" : ", ") + folder.string();
    }
    return core::fail("{} is neither beside zarn nor on PATH (looked in {})", name,
                      searched.empty() ? "no folder" : searched);
}

core::Status CheckNotWritableByOthers(const fs::path& program) {
#ifdef _WIN32
    (void)program;
    return {};
#else
    std::error_code ec;
    // Links are resolved first, so the owners and modes examined are those of the real file and
    // its real folders.
    const fs::path absolute = fs::weakly_canonical(fs::absolute(program, ec), ec);
    if (ec) return std::unexpected(core::systemError("refusing " + program.string(), ec));
    if (auto why = whoElseMayChange(absolute, false); !why.empty()) {
        return core::fail("refusing {}: it {}", absolute.string(), why);
    }
    // The root is its own parent, so it is examined before the loop ends: /opt/a/tool leads to
    // /opt/a, /opt and /.
    for (fs::path folder = absolute.parent_path();; folder = folder.parent_path()) {
        if (auto why = whoElseMayChange(folder, true); !why.empty()) {
            return core::fail("refusing {}: its folder {} {}", absolute.string(), folder.string(),
                              why);
        }
        if (folder == folder.parent_path()) break;
    }
    return {};
#endif
}

}  // namespace executor
