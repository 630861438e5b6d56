/*
 * Takes the free bytes from the path itself and the cluster size from the root of its volume. Only
 * a failure of the first makes the call fail.
 */
#include <windows.h>

#include "common/core/windows.hpp"
#include "common/files/files.hpp"
#include "common/files/volume_room.hpp"

namespace files {

core::Result<VolumeRoom> detail::roomOfExisting(const fs::path& abs) {
    const std::wstring& path = abs.native();
    // What this user's quota leaves, which can be less than the volume has free.
    ULARGE_INTEGER freeToCaller{};
    if (!GetDiskFreeSpaceExW(path.c_str(), &freeToCaller, nullptr, nullptr)) {
        return std::unexpected(
            core::Win32Error(fmt::format("free space of {}", ToUtf8(abs)), GetLastError()));
    }
    // The cluster size is asked of the volume's root.
    std::wstring root(MAX_PATH + 1, L'\0');
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    // Kept when either root query below fails, so the free bytes are still reported.
    std::uint64_t cluster = 4096;
    if (GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size())) &&
        GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                          &clusters)) {
        cluster = static_cast<std::uint64_t>(sectorsPerCluster) * bytesPerSector;
    }
    return VolumeRoom{.free = freeToCaller.QuadPart, .blockSize = cluster};
}

}  // namespace files
