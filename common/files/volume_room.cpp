#include "common/files/volume_room.hpp"

#include "common/files/files.hpp"

namespace files {

// The loop ends at the root, which always exists.
core::Result<VolumeRoom> RoomOn(const fs::path& path) {
    auto abs = Absolute(path);
    if (!abs) return std::unexpected(abs.error());
    fs::path existing = *abs;
    while (true) {
        auto info = Stat(existing);
        if (info || !isNotExist(info.error()) || existing == existing.parent_path()) break;
        existing = existing.parent_path();
    }
    return detail::roomOfExisting(existing);
}

}  // namespace files
