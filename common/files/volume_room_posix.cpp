/*
 * Measures free space on POSIX systems with one statvfs(2) call, repeated while signals interrupt
 * it.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "common/files/syserr.hpp"
#include "common/files/volume_room.hpp"

namespace files {

core::Result<VolumeRoom> detail::roomOfExisting(const fs::path& abs) {
    struct ::statvfs st {};
    int result = 0;
    do {
        result = ::statvfs(abs.c_str(), &st);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::unexpected(detail::lastError("statvfs", abs));
    // Block counts are in f_frsize units, with f_bsize used when that is zero: 1000 blocks of 4096
    // give 4096000 bytes.
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return VolumeRoom{.free = static_cast<std::uint64_t>(st.f_bavail) * unit, .blockSize = unit};
}

}  // namespace files
