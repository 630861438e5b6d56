#pragma once
// How an entry of a zip patch is compressed. Every entry is measured as a raw deflate stream at
// level 9 with each of zlib's memory levels that often win (libzip always asks zlib for the
// largest, which is not always the smallest: on a relinked 69 MB library's delta the smaller
// level gave 13 KB less), and travels with whichever is smallest, or stored where no deflate
// makes it smaller. The zip writer copies the very stream chosen here into the archive, so a
// patch's travel cost and its archive agree byte for byte, and the entries are deflated on every
// core while they are measured instead of once more, one after the other, when the zip is
// written.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/core/error.hpp"
#include "common/files/files.hpp"

namespace publisher {

inline constexpr int ZIP_DEFLATE_LEVEL = 9;

// Where a kept stream lies: `file` from `offset` on (as many bytes as the stream has).
struct StreamPlace {
    std::filesystem::path file;
    std::uint64_t offset = 0;
};

struct EntryCompression {
    std::uint64_t size = 0;  // the entry's bytes before compression
    std::uint32_t crc = 0;   // their CRC-32, as the zip headers record it
    // zlib's memory level of the chosen deflate stream; none when the entry is stored.
    std::optional<int> memoryLevel;
    std::uint64_t deflatedSize = 0;     // the chosen stream's bytes (when deflated)
    std::optional<StreamPlace> stream;  // where the chosen stream was kept, if asked

    // What the entry's data takes in the archive.
    std::uint64_t entrySize() const { return memoryLevel ? deflatedSize : size; }
};

// Keeps the chosen streams of many entries until the archive is written, in `folder`: a stream
// of at most SMALL_STREAM bytes is appended to one shared file (an archive of many small files
// then costs one write per entry, not a file of its own), a larger one gets a file of its own.
// Safe to use from several threads.
class StreamSpool {
public:
    static constexpr std::size_t SMALL_STREAM = 1 << 20;

    explicit StreamSpool(std::filesystem::path folder) : folder_(std::move(folder)) {}

    core::Result<StreamPlace> appendSmall(std::string_view bytes);
    // A name for a large stream's file, used by no other stream.
    std::filesystem::path newLargeFile();

private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::optional<files::File> small_;
    std::uint64_t smallEnd_ = 0;
    std::atomic<std::uint64_t> nextLarge_{0};
};

// Measures every candidate in one pass over the input, read in blocks (a file is never held in
// memory whole). With a spool, the chosen stream is kept there (nothing is kept for an entry
// that is stored).
core::Result<EntryCompression> ChooseCompression(const std::filesystem::path& file,
                                                 StreamSpool* spool = nullptr);
core::Result<EntryCompression> ChooseCompression(std::string_view bytes,
                                                 StreamSpool* spool = nullptr);

// The bytes the file's entry takes in a zip archive.
core::Result<std::uint64_t> ZipEntrySize(const std::filesystem::path& file);

}  // namespace publisher
