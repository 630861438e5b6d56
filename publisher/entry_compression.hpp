#pragma once
// How an entry of a zip patch is compressed. Every entry is measured as a raw deflate stream at
// level 9 with each of zlib's memory levels that often win (libzip always asks zlib for the
// largest, which is not always the smallest: on a relinked 69 MB library's delta the smaller
// level gave 13 KB less), and travels with whichever is smallest, or stored where no deflate
// makes it smaller. The zip writer copies the very stream chosen here into the archive, so a
// patch's travel cost and its archive agree byte for byte, and the entries are deflated on every
// core while they are measured instead of once more, one after the other, when the zip is
// written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/core/error.hpp"

namespace publisher {

inline constexpr int ZIP_DEFLATE_LEVEL = 9;

struct EntryCompression {
    std::uint64_t size = 0;  // the entry's bytes before compression
    std::uint32_t crc = 0;   // their CRC-32, as the zip headers record it
    // zlib's memory level of the chosen deflate stream; none when the entry is stored.
    std::optional<int> memoryLevel;
    std::uint64_t deflatedSize = 0;  // the chosen stream's bytes (when deflated)
    std::filesystem::path stream;    // the chosen stream, where it was asked to be kept

    // What the entry's data takes in the archive.
    std::uint64_t entrySize() const { return memoryLevel ? deflatedSize : size; }
};

// Measures every candidate in one pass over the input, read in blocks (a file is never held in
// memory whole). With `keep`, the chosen stream is left in that file (none is left when the
// entry is stored).
core::Result<EntryCompression> ChooseCompression(const std::filesystem::path& file,
                                                 const std::filesystem::path& keep = {});
core::Result<EntryCompression> ChooseCompression(std::string_view bytes,
                                                 const std::filesystem::path& keep = {});

// The bytes the file's entry takes in a zip archive.
core::Result<std::uint64_t> ZipEntrySize(const std::filesystem::path& file);

}  // namespace publisher
