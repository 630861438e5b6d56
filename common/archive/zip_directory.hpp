#pragma once
// Reading where things lie in a zip file from its end record and central directory alone, so
// that a client can fetch just the entries it needs from a remote zip. The bytes are untrusted:
// sizes and counts are capped, every offset is checked against the file before it is used, and
// the error of a broken limit names that limit.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace archive {

// The most bytes from the end of a zip that can hold its end record: the record, the longest
// comment, and the zip64 locator and record before them.
inline constexpr std::int64_t ZIP_TAIL_BYTES = 22 + 65535 + 20 + 56;
// Limits on what a zip's directory may claim.
inline constexpr std::int64_t MAX_ZIP_DIRECTORY_BYTES = 128 * 1024 * 1024;
inline constexpr std::int64_t MAX_ZIP_ENTRIES = 1'000'000;
inline constexpr std::size_t MAX_ZIP_NAME_BYTES = 32 * 1024;

// Where the central directory lies and how many entries it holds.
struct ZipDirectoryPlace {
    std::int64_t offset = 0;
    std::int64_t size = 0;
    std::int64_t entries = 0;
};

// One record of the central directory as stored, with the fields that the zip64 extra field holds
// for it already read from there. The texts view the directory's bytes.
struct ZipRecord {
    std::string_view name;
    std::string_view extra;
    std::string_view comment;
    std::int64_t localHeaderOffset = 0;
    std::int64_t compressedSize = 0;
    std::int64_t size = 0;  // uncompressed
    std::uint32_t crc = 0;
    std::uint32_t externalAttributes = 0;
    std::uint16_t madeBy = 0;  // "version made by": the creator's system in the high byte
    std::uint16_t flags = 0;   // the general purpose bits
    std::uint16_t method = 0;
    std::uint16_t diskStart = 0;
    int zip64Fields = 0;  // how many of the fields above the zip64 extra field holds
    std::size_t end = 0;  // where the next record begins
};

// Reads the record at `at` in `directory`, the central directory at `place`; `index` counts the
// records from 0 and names the record in errors. The entry it describes must lie before the
// directory.
core::Result<ZipRecord> ReadZipRecord(std::string_view directory, std::size_t at,
                                      std::int64_t index, const ZipDirectoryPlace& place);

// One entry as the central directory gives it.
struct ZipDirectoryEntry {
    std::string name;
    std::int64_t localHeaderOffset = 0;
    std::int64_t compressedSize = 0;
};

// A run of bytes of the zip file.
struct ZipSpan {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    friend bool operator==(const ZipSpan&, const ZipSpan&) = default;
};

// Finds the end record (and the zip64 record it points to) in `tail`, the last bytes of a zip of
// `fileSize` bytes, which begin at `tailOffset`.
core::Result<ZipDirectoryPlace> FindZipDirectory(std::string_view tail, std::int64_t tailOffset,
                                                 std::int64_t fileSize);

// Reads the entries of the central directory `directory`, the bytes at `place`.
core::Result<std::vector<ZipDirectoryEntry>> ReadZipDirectory(std::string_view directory,
                                                              const ZipDirectoryPlace& place);

// The bytes that hold the named entries (local header, data and descriptor, up to the next
// entry's header or the directory), in file order, with spans at most `gap` bytes apart joined
// into one. A name the directory does not hold is left out; of a name listed twice the first
// entry counts, as the archive reader takes it. Fails when an entry cannot fit where it lies.
core::Result<std::vector<ZipSpan>> EntrySpans(const std::vector<ZipDirectoryEntry>& entries,
                                              const std::vector<std::string>& names,
                                              const ZipDirectoryPlace& place, std::int64_t gap);

}  // namespace archive
