/*
 * Serves one catalogued entry's uncompressed bytes from the zip itself and falls back to libzip
 * when that fails. A read takes its next piece from readStored or inflate, adds it to a running
 * CRC and byte count, and compares both with the directory once no more bytes come. An empty
 * optional, unlike a zero, means failure and leads to handOver, which sets the libzip stream that
 * later reads go to. The handle's lock is taken around file reads, the libzip open and the stream
 * count, so inflating runs outside it.
 */
#include "common/archive/zip_entry_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace archive {

namespace {

constexpr std::int64_t LOCAL_HEADER_BYTES = 30;
constexpr std::size_t INPUT_BLOCK = 64 * 1024;

// zlib's inflate state of one deflated entry.
class Inflater {
public:
    // Negative window bits select raw deflate, the form zip stores: it has no zlib header or
    // checksum trailer, so the CRC is left to the reader.
    Inflater() { ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ready_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ready() const { return ready_; }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool ready_ = false;
};

class DirectEntryReader final : public Reader {
public:
    DirectEntryReader(std::shared_ptr<ZipHandle> handle, std::size_t index, std::int64_t dataOffset)
        : handle_(std::move(handle)),
          index_(index),
          entry_((*handle_->catalog)[index]),
          dataOffset_(dataOffset) {}
    ~DirectEntryReader() override { (void)Close(); }

    Result<std::size_t> Read(void* buffer, std::size_t size) override {
        if (libzip_) return libzip_->Read(buffer, size);
        if (closed_) return core::fail("read of a closed archive entry");
        // libzip passes an entry of no compressed bytes off as empty, unchecked.
        if (size == 0 || finished_ || entry_.compressedSize == 0) return 0;
        auto* out = static_cast<unsigned char*>(buffer);
        const std::optional<std::size_t> produced =
            entry_.method == ZipCatalog::STORED ? readStored(out, size) : inflate(out, size);
        if (!produced) return handOver(buffer, size);
        if (*produced > 0) {
            crc_ = crc32Of(crc_, out, *produced);
            delivered_ += *produced;
            return *produced;
        }
        // The totals can be judged only now that no bytes are left. Earlier pieces are already
        // with the caller, so on a mismatch libzip goes through the entry again and gives the
        // verdict.
        if (delivered_ != static_cast<std::uint64_t>(entry_.size) || crc_ != entry_.crc) {
            return handOver(buffer, size);
        }
        finished_ = true;
        return 0;
    }

    // Closes the libzip stream before taking the lock, because that stream's Close locks the same
    // non-recursive mutex. closed_ keeps a second call, such as the destructor's after an explicit
    // Close, from lowering openStreams twice.
    Status Close() override {
        Status closed;
        if (libzip_) closed = libzip_->Close();
        if (!closed_) {
            closed_ = true;
            inflater_.reset();
            std::lock_guard lock(handle_->mutex);
            --handle_->openStreams;
        }
        return closed;
    }

    std::optional<std::uint64_t> SizeHint() const override {
        return static_cast<std::uint64_t>(entry_.size);
    }

private:
    static std::uint32_t crc32Of(std::uint32_t crc, const unsigned char* bytes, std::size_t size) {
        while (size > 0) {
            const auto block = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
            crc = static_cast<std::uint32_t>(crc32(crc, bytes, block));
            bytes += block;
            size -= block;
        }
        return crc;
    }

    // Reads the next `size` compressed bytes; false when the file does not give all of them.
    bool readInput(unsigned char* out, std::size_t size) {
        std::lock_guard lock(handle_->mutex);
        auto n = handle_->file.readAt(dataOffset_ + consumed_, out, size);
        if (!n || *n != size) return false;
        consumed_ += static_cast<std::int64_t>(size);
        return true;
    }

    std::optional<std::size_t> readStored(unsigned char* out, std::size_t size) {
        const auto left = static_cast<std::uint64_t>(entry_.compressedSize - consumed_);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        if (n > 0 && !readInput(out, n)) return std::nullopt;
        return n;
    }

    // Inflates into `out` until it is full or the stream ends. The stream also ends where the
    // compressed bytes run out, as libzip ends it; the check at the end then finds it short.
    std::optional<std::size_t> inflate(unsigned char* out, std::size_t size) {
        if (inflateEnded_) return 0;
        if (!inflater_) {
            inflater_ = std::make_unique<Inflater>();
            if (!inflater_->ready()) return std::nullopt;
        }
        z_stream& z = inflater_->stream();
        const auto room = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        z.next_out = out;
        z.avail_out = room;
        // The first call has no input and returns Z_BUF_ERROR, which with avail_in at 0 asks for
        // the next block; with input left it means no progress and counts as failure. Output made
        // before a failure is not added to delivered_, so libzip writes those bytes again.
        while (z.avail_out > 0) {
            const int result = ::inflate(&z, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                inflateEnded_ = true;
                break;
            }
            if (result == Z_OK) continue;
            if (result != Z_BUF_ERROR || z.avail_in != 0) return std::nullopt;
            const auto left = static_cast<std::uint64_t>(entry_.compressedSize - consumed_);
            if (left == 0) {
                inflateEnded_ = true;
                break;
            }
            // With 150000 compressed bytes the blocks are 65536, 65536 and 18928, so input never
            // runs past the entry's data.
            const auto block = static_cast<std::size_t>(std::min<std::uint64_t>(INPUT_BLOCK, left));
            input_.resize(block);
            if (!readInput(input_.data(), block)) return std::nullopt;
            z.next_in = input_.data();
            z.avail_in = static_cast<uInt>(block);
        }
        return room - z.avail_out;
    }

    // From here on libzip serves the stream, from where this reader left it.
    Result<std::size_t> handOver(void* buffer, std::size_t size) {
        inflater_.reset();
        input_ = {};
        Result<ReaderPtr> opened;
        {
            // The lock covers just the open, which expects it held; the libzip stream's Read takes
            // it itself and would deadlock inside this block.
            std::lock_guard lock(handle_->mutex);
            opened = OpenLibzipStream(handle_, index_);
        }
        if (!opened) return std::unexpected(opened.error());
        libzip_ = std::move(*opened);
        // After 100000 delivered bytes the buffer holds 65536, and full reads skip 65536 and then
        // 34464. With nothing delivered it is empty and the loop does not run.
        std::vector<char> skipped(
            static_cast<std::size_t>(std::min<std::uint64_t>(delivered_, INPUT_BLOCK)));
        for (std::uint64_t left = delivered_; left > 0;) {
            auto n = libzip_->Read(skipped.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                       left, skipped.size())));
            if (!n) return n;
            if (*n == 0) return core::fail("zip {} changed while it was open", handle_->path);
            left -= *n;
        }
        return libzip_->Read(buffer, size);
    }

    std::shared_ptr<ZipHandle> handle_;
    const std::size_t index_;
    // Refers into the catalog that handle_ keeps alive; handle_ must stay declared before it,
    // being used to initialise it.
    const ZipCatalog::Entry& entry_;
    const std::int64_t dataOffset_;
    std::int64_t consumed_ = 0;    // compressed bytes read
    std::uint64_t delivered_ = 0;  // uncompressed bytes returned
    std::uint32_t crc_ = 0;
    bool inflateEnded_ = false;
    bool finished_ = false;
    bool closed_ = false;
    std::unique_ptr<Inflater> inflater_;
    std::vector<unsigned char> input_;
    ReaderPtr libzip_;
};

std::uint16_t u16(const unsigned char* bytes) {
    // The low byte comes first: 0x34 0x12 gives 0x1234.
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

core::Result<ReaderPtr> OpenDirectStream(const std::shared_ptr<ZipHandle>& handle,
                                         std::size_t index) {
    const ZipCatalog::Entry& entry = (*handle->catalog)[index];
    std::int64_t dataOffset = 0;
    // Without compressed bytes dataOffset stays 0 and goes unused, as Read returns before touching
    // the file.
    if (entry.compressedSize > 0) {
        // The name and extra lengths of the local header, which libzip alone goes by.
        unsigned char lengths[4];
        auto n = handle->file.readAt(entry.localHeaderOffset + 26, lengths, sizeof lengths);
        if (!n || *n != sizeof lengths) return OpenLibzipStream(handle, index);
        // A header at 1000 with lengths 8 and 20 puts the data at 1000 + 30 + 8 + 20 = 1058.
        dataOffset = entry.localHeaderOffset + LOCAL_HEADER_BYTES + u16(lengths) + u16(lengths + 2);
    }
    // Counted under the caller's lock; the reader's Close takes it back.
    ++handle->openStreams;
    return ReaderPtr(std::make_unique<DirectEntryReader>(handle, index, dataOffset));
}

}  // namespace archive
