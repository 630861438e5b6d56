/*
 * Checks once, in Open, that a folder exists and keeps just its path; the other operations resolve
 * that path anew, so they act on whatever folder stands there by then.
 */
#include "common/files/folder.hpp"

#include "common/files/own_files.hpp"

namespace files {

Result<Folder> Folder::Open(const fs::path& path) {
    // Stored absolute, so a later change of the current directory does not redirect the folder.
    auto abs = Absolute(path);
    if (!abs) return std::unexpected(abs.error());
    auto isFolder = IsDirectory(*abs);
    if (!isFolder) return std::unexpected(isFolder.error());
    // A missing path ends here too, since IsDirectory answers false for it.
    if (!*isFolder) return core::fail("open {}: not a folder", abs->string());
    return Folder(-1, std::move(*abs));
}

Result<File> Folder::openFile(std::string_view name, int flags, unsigned permission) const {
    return OpenOwn(path_ / std::string(name), flags, permission);
}

Status Folder::rename(std::string_view from, std::string_view to) const {
    return Rename(path_ / std::string(from), path_ / std::string(to));
}

Result<FileInfo> Folder::lstat(std::string_view name) const {
    return Lstat(path_ / std::string(name));
}

Status Folder::chmod(std::string_view name, unsigned permission) const {
    return Chmod(path_ / std::string(name), permission);
}

}  // namespace files
