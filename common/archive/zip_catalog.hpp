#pragma once
// The entries of a zip file as the zip archive reads them itself: where each one's bytes lie,
// how they are stored and what they must come to, in 48 bytes an entry besides its name. libzip's
// own directory of the same zip costs about 300 bytes an entry in small allocations, which for
// a patch of a hundred thousand files was most of a run's memory.
//
// Only a plainly well-formed zip is taken: one end record, a central directory that its records
// fill exactly, entries stored or deflated and not encrypted, names without NUL bytes, extra
// fields that parse exactly. Each of these is something libzip checks too or handles in a way
// this reader does not, so that libzip opens every zip taken here and sees the same entries;
// anything else is left to libzip, which then reads the zip as it always has.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/files/files.hpp"

namespace archive {

class ZipCatalog {
public:
    struct Entry {
        std::int64_t localHeaderOffset = 0;
        std::int64_t compressedSize = 0;
        std::int64_t size = 0;
        std::uint32_t nameOffset = 0;  // into the catalog's block of names
        std::uint32_t crc = 0;
        std::uint32_t externalAttributes = 0;
        std::uint16_t nameLength = 0;
        std::uint16_t method = 0;  // STORED or DEFLATED
        std::uint8_t system = 0;   // the creator's system, as "version made by" gives it
    };
    static constexpr std::uint16_t STORED = 0;
    static constexpr std::uint16_t DEFLATED = 8;

    // Reads the catalog of `file`, a zip of `fileSize` bytes. The error says why the zip is not
    // one this reader takes.
    static core::Result<ZipCatalog> Read(files::File& file, std::int64_t fileSize);

    std::size_t size() const { return entries_.size(); }
    const Entry& operator[](std::size_t index) const { return entries_[index]; }
    std::string_view name(std::size_t index) const {
        const Entry& entry = entries_[index];
        return std::string_view(names_).substr(entry.nameOffset, entry.nameLength);
    }

private:
    std::vector<Entry> entries_;
    std::string names_;  // every entry's name, back to back
};

}  // namespace archive
