// The platform calls of resume.hpp on POSIX systems: flock, whose lock belongs to the open file
// and ends with it, and 64-bit seeks.

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "zarn/repository/resume.hpp"

namespace zarn_repository {

namespace {

core::Error fileError(std::string_view operation, const files::File& file, int code) {
    return core::systemError(fmt::format("{} {}", operation, file.path().string()),
                             std::error_code(code, std::system_category()));
}

}  // namespace

core::Result<bool> tryLockExclusive(const files::File& file) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(fileError("lock", file, errno));
}

core::Result<std::int64_t> seekToEnd(files::File& file) {
    const off_t end = ::lseek(file.fd(), 0, SEEK_END);
    if (end < 0) return std::unexpected(fileError("seek", file, errno));
    return static_cast<std::int64_t>(end);
}

core::Status truncateToStart(files::File& file) {
    if (::ftruncate(file.fd(), 0) != 0) return std::unexpected(fileError("truncate", file, errno));
    if (::lseek(file.fd(), 0, SEEK_SET) < 0) return std::unexpected(fileError("seek", file, errno));
    return {};
}

}  // namespace zarn_repository
