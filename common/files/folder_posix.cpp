#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/files/folder.hpp"
#include "common/files/syserr.hpp"

namespace files {

namespace {

// A handle only to name files by (Linux): it needs no read permission on the folder.
#ifdef O_PATH
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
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
    const std::string text(name);
    for (;;) {
        int fd =
            ::openat(fd_.get(), text.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(permission));
        if (fd >= 0) return File(fd, path_ / text);
        if (errno != EINTR) return std::unexpected(detail::lastError("open", path_ / text));
    }
}

Status Folder::rename(std::string_view from, std::string_view to) const {
    const std::string fromText(from);
    const std::string toText(to);
    if (::renameat(fd_.get(), fromText.c_str(), fd_.get(), toText.c_str()) != 0) {
        return std::unexpected(detail::lastError(
            fmt::format("rename {}", (path_ / fromText).string()), path_ / toText));
    }
    return {};
}

}  // namespace files
