#pragma once
// How much room the file system that holds a path has left, so that a run can refuse work that
// would not fit before it writes anything.

#include <cstdint>
#include <filesystem>

#include "common/core/error.hpp"

namespace files {

struct VolumeRoom {
    std::uint64_t free = 0;       // bytes this user may still write
    std::uint64_t blockSize = 0;  // the unit files take room in
};

// The room on the volume of `path`, or of its nearest existing parent when `path` is still to be
// made (a first install's target directory).
core::Result<VolumeRoom> RoomOn(const std::filesystem::path& path);

namespace detail {
// The platform's answer for an absolute path that exists.
core::Result<VolumeRoom> roomOfExisting(const std::filesystem::path& abs);
}  // namespace detail

}  // namespace files
