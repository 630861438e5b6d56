#pragma once
// An open folder in which files are created and renamed by their names alone. The system then
// finds them through the open folder instead of walking the folder's whole path again for every
// call, which counts when thousands of small files land in a few folders. On Windows the names
// are joined to the folder's path and go through the ordinary wrappers.

#include <string_view>

#include "common/files/files.hpp"

namespace files {

class Folder {
public:
    // Opens an existing folder.
    static Result<Folder> Open(const fs::path& path);

    // The absolute form of the path it was opened with; errors name files by it.
    const fs::path& path() const { return path_; }

    // Opens the file `name` of this folder (a single name, no separators) with open(2) flags, as
    // OpenOwn does: a link at the name is never followed (with O_CREAT it is removed and the file
    // made in its place) and only a regular file is opened.
    Result<File> openFile(std::string_view name, int flags, unsigned permission) const;
    // Renames `from` to `to`, both names in this folder, replacing an existing `to`.
    Status rename(std::string_view from, std::string_view to) const;
    // What stands at `name` (a link itself, not followed), and its permission bits changed.
    Result<FileInfo> lstat(std::string_view name) const;
    Status chmod(std::string_view name, unsigned permission) const;

private:
    Folder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

    core::UniqueFd fd_;  // unused on Windows
    fs::path path_;
};

}  // namespace files
