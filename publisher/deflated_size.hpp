#pragma once
// What a file costs inside a zip patch: the writer deflates an entry only where that makes it
// smaller and stores it otherwise, so the entry takes the smaller of the two sizes.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/core/error.hpp"

namespace publisher {

// The deflate level the zip writer asks libzip for, and that DeflatedSize measures with.
inline constexpr int ZIP_DEFLATE_LEVEL = 9;

// The bytes of the file's raw deflate stream at ZIP_DEFLATE_LEVEL, read in blocks (the file is
// never held in memory whole).
core::Result<std::uint64_t> DeflatedSize(const std::filesystem::path& file);
core::Result<std::uint64_t> DeflatedSize(std::string_view bytes);

// The bytes the file's entry takes in a zip archive: deflated or stored, whichever is smaller.
core::Result<std::uint64_t> ZipEntrySize(const std::filesystem::path& file);

}  // namespace publisher
