#pragma once
// The one gateway to the file system. Every wrapper makes its path absolute (resolved against the
// current directory and cleaned of ".", ".." and doubled separators) before the platform call,
// and returns the platform's result as a value. The helpers hold no state (apart from the
// process-wide hard-link switch) and may be called from several threads at once.
//
// Error texts follow the form "<operation> <path>: <system message>", for example
// "open /x/y: no such file or directory"; isNotExist() recognises a missing path.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/core/unique_handle.hpp"
#include "common/files/posix_names.hpp"

namespace files {

namespace fs = std::filesystem;
using core::Result;
using core::Status;

// An open file; closed by the destructor when not closed before.
class File {
public:
    File() = default;
    File(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }
    bool isOpen() const { return fd_.valid(); }

    // Reads up to `size` bytes; 0 at the end of the file.
    Result<std::size_t> read(void* buffer, std::size_t size);
    // Reads `size` bytes at `offset`, fewer only where the file ends first; the position
    // afterwards is just past them.
    Result<std::size_t> readAt(std::int64_t offset, void* buffer, std::size_t size);
    Status writeAll(const void* data, std::size_t size);
    Status writeAll(std::string_view data) { return writeAll(data.data(), data.size()); }
    // Writes all of `data` at `offset`; the position afterwards is just past it.
    Status writeAt(std::int64_t offset, std::string_view data);
    // Makes the file `size` bytes long: cut, or extended with zeros (a sparse extension where
    // the file system has them; Windows' C runtime writes the zeros).
    Status resize(std::int64_t size);
    // Flushes the file's data to the storage device.
    Status sync();
    // Sets the access and modification times through the open file, as Chtimes does by name.
    Status setTimes(std::chrono::system_clock::time_point accessed,
                    std::chrono::system_clock::time_point modified);
    Status close();

private:
    core::UniqueFd fd_;
    fs::path path_;
};

struct FileInfo {
    fs::file_type type = fs::file_type::none;
    std::uint64_t size = 0;
    fs::perms mode = fs::perms::none;
    fs::file_time_type modified;
    // Identify the file: two names with the same device and inode are hard links of one file.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool isDir() const { return type == fs::file_type::directory; }
    bool isSymlink() const { return type == fs::file_type::symlink; }
    bool isRegular() const { return type == fs::file_type::regular; }
};

struct DirEntry {
    std::string name;
    fs::file_type type = fs::file_type::none;  // as the listing reports it (links not followed)
};

// True when the error (or one it wraps) says the path does not exist.
bool isNotExist(const core::Error& err);

// The absolute, cleaned form of a path.
Result<fs::path> Absolute(const fs::path& path);

// Path text in this program's strings is UTF-8. These turn it into a path and back; a plain
// conversion would read and write the text in the C runtime's code page on Windows, which gives a
// name outside ASCII another name on disk (or throws for one that code page lacks).
fs::path FromUtf8(std::string_view text);
std::string ToUtf8(const fs::path& path);

// Wrappers (each on the absolute path).
Result<File> Create(const fs::path& name);  // read-write, create, truncate, 0666
Result<File> Open(const fs::path& name);    // read only
Result<File> OpenFile(const fs::path& name, int flags, unsigned permission);  // open(2) flags
Result<FileInfo> Stat(const fs::path& name);   // follows symbolic links
Result<FileInfo> Lstat(const fs::path& name);  // the link itself
Status MkdirAll(const fs::path& path, unsigned permission);
Status Remove(const fs::path& name);                          // one file or one empty directory
Status RemoveAll(const fs::path& path);                       // a missing path is no error
Result<std::vector<DirEntry>> ReadDir(const fs::path& path);  // sorted by name
Result<std::string> ReadLink(const fs::path& name);
Status Symlink(const std::string& target, const fs::path& link);
Status Chmod(const fs::path& name, unsigned permission);
// Renames, replacing an existing destination file (no fallback; see MoveFile for that).
Status Rename(const fs::path& from, const fs::path& to);
// Renames only when nothing stands at the destination, not even a link, in one step. Fails
// otherwise, and also where the system or file system cannot rename without replacing: callers
// look at the destination themselves then.
Status RenameNoReplace(const fs::path& from, const fs::path& to);
// Creates `link` as a second name (hard link) of `existing`.
Status Link(const fs::path& existing, const fs::path& link);
// Sets the access and modification times of a file.
Status Chtimes(const fs::path& name, std::chrono::system_clock::time_point accessed,
               std::chrono::system_clock::time_point modified);

// Small whole-file helpers for metadata files (never for payload data, which is streamed).
// Reading stops with an error once the file passes `maxBytes`.
Result<std::string> ReadFile(const fs::path& name, std::uint64_t maxBytes = UINT64_MAX);
Status WriteFile(const fs::path& name, std::string_view content, unsigned permission = 0666);

// The form of a path handed to external programs. On Windows: "\\?\" paths unchanged, "\\server"
// paths as "\\?\UNC\server", anything else absolute with "\\?\" in front. On other platforms the
// absolute path.
Result<std::string> GetLongPath(const std::string& path);
// The Windows rules as a pure text function; `absolute` is the already-absolute form of `path`,
// used only by the third rule.
std::string windowsLongPath(std::string_view path, std::string_view absolute);

Status CreateDirectory(const fs::path& path, bool ignoreExists);
Result<bool> IsDirectory(const fs::path& path);
Result<bool> Exists(const fs::path& path);
Result<bool> IsEmpty(const fs::path& path);
Result<std::int64_t> CountFiles(const fs::path& directory);

// Places a file at the destination: a symbolic link is reproduced; otherwise a hard link is tried
// (unless hard links are disabled) and a flushed copy is the fallback.
Status LinkOrCopyFile(const fs::path& source, const fs::path& destination);
// Copies the bytes of a file into a new or replaced destination and flushes them to the disk; a
// link at the destination is replaced, never written through.
Status CopyFile(const fs::path& source, const fs::path& destination);
// Renames, replacing an existing destination; falls back to LinkOrCopyFile and removing the source.
Status MoveFile(const fs::path& source, const fs::path& destination);

// The process-wide hard-link switch, set once at start-up from the configuration.
void SetDisableHardLink(bool disabled);
bool DisableHardLink();

// Joins a relative path that came from outside (a repository, a patch) to a folder. Fails with
// a clear error when the path is absolute or would climb out of the folder with "..", so that
// repository data can never decide to write or delete outside the folder it belongs to.
Result<fs::path> JoinInside(const fs::path& folder, std::string_view relative);

// Finds a program by name in the folders of the PATH variable (a name with a directory separator
// is taken as it is); on Windows the name with ".exe" is found as well. The error lists the
// folders that were searched.
Result<fs::path> FindProgram(const std::string& name);

}  // namespace files
