#include "publisher/entry_compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/files/files.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t BLOCK_SIZE = 256 * 1024;
// A raw deflate stream (no zlib header), as zip entries hold it.
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;
// The memory levels tried. 9 is what libzip itself uses; 8 (zlib's default) often wins on
// deltas, whose hash chains it keeps shorter. Below 8 the benchmark's files only grew.
constexpr std::array<int, 2> MEMORY_LEVELS{8, 9};

// Fills the buffer with the next bytes of the input and says how many (0 at its end).
using BlockReader = std::function<core::Result<std::size_t>(unsigned char*, std::size_t)>;

// Counts the bytes of one candidate's deflate stream without keeping them.
class DeflateCounter {
public:
    explicit DeflateCounter(int memoryLevel) : memoryLevel_(memoryLevel) {
        started_ = StartEntryDeflate(stream_, memoryLevel) == Z_OK;
    }
    ~DeflateCounter() {
        if (started_) deflateEnd(&stream_);
    }
    DeflateCounter(const DeflateCounter&) = delete;
    DeflateCounter& operator=(const DeflateCounter&) = delete;

    bool started() const { return started_; }
    int memoryLevel() const { return memoryLevel_; }
    std::uint64_t total() const { return total_; }

    bool feed(const unsigned char* input, std::size_t size, bool last) {
        stream_.next_in = const_cast<unsigned char*>(input);
        stream_.avail_in = static_cast<uInt>(size);
        const int flush = last ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream_.next_out = output_.data();
            stream_.avail_out = static_cast<uInt>(output_.size());
            status = deflate(&stream_, flush);
            if (status == Z_STREAM_ERROR) return false;
            total_ += output_.size() - stream_.avail_out;
        } while (stream_.avail_out == 0 || (last && status != Z_STREAM_END));
        return true;
    }

private:
    int memoryLevel_;
    bool started_ = false;
    z_stream stream_{};
    std::uint64_t total_ = 0;
    std::vector<unsigned char> output_ = std::vector<unsigned char>(BLOCK_SIZE);
};

core::Result<EntryCompression> choose(const BlockReader& read, std::string_view what) {
    std::vector<std::unique_ptr<DeflateCounter>> counters;
    for (const int level : MEMORY_LEVELS) {
        counters.push_back(std::make_unique<DeflateCounter>(level));
        if (!counters.back()->started()) return core::fail("deflating {}: cannot start", what);
    }
    EntryCompression chosen;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> input(BLOCK_SIZE);
    for (bool last = false; !last;) {
        auto n = read(input.data(), input.size());
        if (!n) return std::unexpected(n.error());
        last = *n == 0;
        chosen.size += *n;
        crc = crc32(crc, input.data(), static_cast<uInt>(*n));
        for (auto& counter : counters) {
            if (!counter->feed(input.data(), *n, last)) return core::fail("deflating {}", what);
        }
    }
    chosen.crc = static_cast<std::uint32_t>(crc);
    for (const auto& counter : counters) {
        if (counter->total() >= chosen.entrySize()) continue;
        chosen.memoryLevel = counter->memoryLevel();
        chosen.deflatedSize = counter->total();
    }
    return chosen;
}

}  // namespace

int StartEntryDeflate(z_stream& stream, int memoryLevel) {
    return deflateInit2(&stream, ZIP_DEFLATE_LEVEL, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS,
                        memoryLevel, Z_DEFAULT_STRATEGY);
}

core::Result<EntryCompression> ChooseCompression(const fs::path& file) {
    auto in = files::Open(file);
    if (!in) return std::unexpected(in.error());
    return choose([&](unsigned char* buffer, std::size_t size) { return in->read(buffer, size); },
                  file.string());
}

core::Result<EntryCompression> ChooseCompression(std::string_view bytes) {
    return choose(
        [&](unsigned char* buffer, std::size_t size) -> core::Result<std::size_t> {
            const std::size_t n = std::min(size, bytes.size());
            std::memcpy(buffer, bytes.data(), n);
            bytes.remove_prefix(n);
            return n;
        },
        "a text");
}

core::Result<std::uint64_t> ZipEntrySize(const fs::path& file) {
    auto chosen = ChooseCompression(file);
    if (!chosen) return std::unexpected(chosen.error());
    return chosen->entrySize();
}

}  // namespace publisher
