#include <cerrno>

#include <unistd.h>

#include "common/files/files.hpp"
#include "common/files/syserr.hpp"

namespace files {

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read(void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(detail::lastError("read", path_));
    }
}

// Writes until everything is written; short writes are normal for pipes and some file systems.
Status File::writeAll(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(detail::lastError("write", path_));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Status File::sync() {
    if (::fsync(fd_) != 0) return std::unexpected(detail::lastError("sync", path_));
    return {};
}

// The descriptor is given up even when close(2) reports an error: retrying a close on Linux
// could close a descriptor that another thread has opened meanwhile.
Status File::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        return std::unexpected(detail::lastError("close", path_));
    }
    return {};
}

}  // namespace files
