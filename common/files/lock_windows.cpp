#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/files/lock.hpp"
#include "common/files/syserr.hpp"

namespace files {

Result<std::optional<FileLock>> FileLock::TryAcquire(const fs::path& path) {
    for (;;) {
        auto file = OpenFile(path, O_RDWR | O_CREAT, 0666);
        if (!file) return std::unexpected(file.error());
        HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file->fd()));
        OVERLAPPED whole{};
        if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                        MAXDWORD, &whole)) {
            const DWORD code = GetLastError();
            if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
                return std::optional<FileLock>();
            }
            return std::unexpected(detail::pathError("lock", file->path(), EIO));
        }
        // The holder before us may have removed the file as it finished.
        auto exists = Exists(path);
        if (!exists) return std::unexpected(exists.error());
        if (*exists) return std::optional<FileLock>(FileLock(std::move(*file)));
    }
}

// Windows keeps the name of a file that is open until it is closed: release first.
Status FileLock::RemoveAndRelease() {
    const fs::path path = file_.path();
    if (auto closed = file_.close(); !closed) return closed;
    Status removed = Remove(path);
    if (!removed && isNotExist(removed.error())) return {};
    return removed;
}

}  // namespace files
