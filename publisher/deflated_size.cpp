/*
 * Measures how many bytes an input takes once deflated, without keeping the compressed data. Both
 * DeflatedSize overloads wrap their input in a reader callback for one shared loop, which feeds
 * zlib block by block and adds up what it emits. ZipEntrySize then weighs that sum against the
 * plain size.
 */
#include "publisher/deflated_size.hpp"

#include <zlib.h>

#include <algorithm>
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
constexpr int DEFLATE_MEMORY_LEVEL = 8;

struct DeflateEnd {
    void operator()(z_stream* stream) const { deflateEnd(stream); }
};

// Fills the buffer with the next bytes of the input and says how many (0 at its end).
using BlockReader = std::function<core::Result<std::size_t>(unsigned char*, std::size_t)>;

core::Result<std::uint64_t> deflatedSize(const BlockReader& read, std::string_view what) {
    z_stream stream{};
    if (deflateInit2(&stream, ZIP_DEFLATE_LEVEL, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS,
                     DEFLATE_MEMORY_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
        return core::fail("deflating {}: cannot start", what);
    }
    // Takes charge only once deflateInit2 has succeeded; from here each return, errors included,
    // frees zlib's state.
    std::unique_ptr<z_stream, DeflateEnd> owner(&stream);
    std::vector<unsigned char> input(BLOCK_SIZE);
    std::vector<unsigned char> output(BLOCK_SIZE);
    std::uint64_t total = 0;
    // An empty read ends the input, so finishing takes a round of its own: a text of 300 KiB is
    // read as 256 KiB, 44 KiB and 0.
    for (bool last = false; !last;) {
        auto n = read(input.data(), input.size());
        if (!n) return std::unexpected(n.error());
        last = *n == 0;
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(*n);
        const int flush = last ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        // A full output buffer may mean that zlib holds more, so deflate runs again. After the
        // last block it must also reach Z_STREAM_END, or the tail would go uncounted.
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) return core::fail("deflating {}", what);
            total += output.size() - stream.avail_out;
        } while (stream.avail_out == 0 || (last && status != Z_STREAM_END));
    }
    return total;
}

}  // namespace

core::Result<std::uint64_t> DeflatedSize(const fs::path& file) {
    auto in = files::Open(file);
    if (!in) return std::unexpected(in.error());
    return deflatedSize(
        [&](unsigned char* buffer, std::size_t size) { return in->read(buffer, size); },
        file.string());
}

core::Result<std::uint64_t> DeflatedSize(std::string_view bytes) {
    return deflatedSize(
        [&](unsigned char* buffer, std::size_t size) -> core::Result<std::size_t> {
            const std::size_t n = std::min(size, bytes.size());
            std::memcpy(buffer, bytes.data(), n);
            bytes.remove_prefix(n);
            return n;
        },
        "a text");
}

core::Result<std::uint64_t> ZipEntrySize(const fs::path& file) {
    auto info = files::Stat(file);
    if (!info) return std::unexpected(info.error());
    auto deflated = DeflatedSize(file);
    if (!deflated) return std::unexpected(deflated.error());
    // The minimum matters for an empty file: its raw deflate stream is 2 bytes, its stored size 0,
    // so the result is 0.
    return std::min(info->size, *deflated);
}

}  // namespace publisher
