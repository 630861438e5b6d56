#include <algorithm>
#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/files/files.hpp"
#include "common/files/syserr.hpp"

namespace files {

// Windows' C runtime counts a read or write in an unsigned int; blocks of 1 GiB suit both.
constexpr std::size_t MAX_BLOCK = std::size_t{1} << 30;

Result<std::size_t> File::read(void* buffer, std::size_t size) {
    for (;;) {
        auto n = ::read(fd_.get(), buffer, static_cast<unsigned>(std::min(size, MAX_BLOCK)));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(detail::lastError("read", path_));
    }
}

// Writes until everything is written; short writes are normal for pipes and some file systems.
Status File::writeAll(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        auto n = ::write(fd_.get(), p, static_cast<unsigned>(std::min(size, MAX_BLOCK)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(detail::lastError("write", path_));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

namespace {

Status seekTo(int fd, std::int64_t offset, const fs::path& path) {
#ifdef _WIN32
    const auto moved = ::_lseeki64(fd, offset, SEEK_SET);
#else
    const auto moved = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
#endif
    if (moved < 0) return std::unexpected(detail::lastError("seek", path));
    return {};
}

}  // namespace

Result<std::size_t> File::readAt(std::int64_t offset, void* buffer, std::size_t size) {
    if (auto moved = seekTo(fd_.get(), offset, path_); !moved)
        return std::unexpected(moved.error());
    char* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        auto n = read(p + done, size - done);
        if (!n) return n;
        if (*n == 0) break;
        done += *n;
    }
    return done;
}

Status File::writeAt(std::int64_t offset, std::string_view data) {
    if (auto moved = seekTo(fd_.get(), offset, path_); !moved) return moved;
    return writeAll(data);
}

Status File::resize(std::int64_t size) {
#ifdef _WIN32
    const errno_t failed = ::_chsize_s(fd_.get(), size);
    if (failed != 0) errno = failed;
    const int rc = failed == 0 ? 0 : -1;
#else
    const int rc = ::ftruncate(fd_.get(), static_cast<off_t>(size));
#endif
    if (rc != 0) return std::unexpected(detail::lastError("resize", path_));
    return {};
}

Status File::sync() {
#ifdef _WIN32
    const int rc = ::_commit(fd_.get());
#else
    const int rc = ::fsync(fd_.get());
#endif
    if (rc != 0) return std::unexpected(detail::lastError("sync", path_));
    return {};
}

// The descriptor is given up even when close(2) reports an error: retrying a close on Linux
// could close a descriptor that another thread has opened meanwhile.
Status File::close() {
    if (!fd_.valid()) return {};
    if (::close(fd_.release()) != 0 && errno != EINTR) {
        return std::unexpected(detail::lastError("close", path_));
    }
    return {};
}

}  // namespace files
