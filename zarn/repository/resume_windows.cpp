// The platform calls of resume.hpp on Windows: LockFileEx and the C runtime's 64-bit seek and
// size calls.

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "zarn/repository/resume.hpp"

namespace zarn_repository {

namespace {

core::Error fileError(std::string_view operation, const files::File& file, int code,
                      const std::error_category& category) {
    return core::systemError(fmt::format("{} {}", operation, file.path().string()),
                             std::error_code(code, category));
}

}  // namespace

// Windows locks are mandatory for the bytes they cover, so the lock covers one byte far past any
// content: the hash check still reads the file through a handle of its own.
core::Result<bool> tryLockExclusive(const files::File& file) {
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.fd()));
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFEu;
    at.OffsetHigh = 0x7FFFFFFFu;
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        return true;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
    return std::unexpected(fileError("lock", file, static_cast<int>(code), std::system_category()));
}

core::Result<std::int64_t> seekToEnd(files::File& file) {
    const __int64 end = _lseeki64(file.fd(), 0, SEEK_END);
    if (end < 0) return std::unexpected(fileError("seek", file, errno, std::generic_category()));
    return static_cast<std::int64_t>(end);
}

core::Status truncateToStart(files::File& file) {
    if (const errno_t rc = _chsize_s(file.fd(), 0); rc != 0) {
        return std::unexpected(fileError("truncate", file, rc, std::generic_category()));
    }
    if (_lseeki64(file.fd(), 0, SEEK_SET) < 0) {
        return std::unexpected(fileError("seek", file, errno, std::generic_category()));
    }
    return {};
}

}  // namespace zarn_repository
