/*
 * Deflates an entry's bytes with several zlib memory levels in one pass and picks the smallest
 * result, or storing if none is smaller. The input is read block by block, and each block goes to
 * all candidates before the next is read. With a spool, each candidate also keeps its output, and
 * the winner's is handed on with its place while the others vanish with their objects. Without
 * one, the streams are just counted.
 */
#include "publisher/entry_compression.hpp"

#include <fcntl.h>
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

int startDeflate(z_stream& stream, int memoryLevel) {
    return deflateInit2(&stream, ZIP_DEFLATE_LEVEL, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS,
                        memoryLevel, Z_DEFAULT_STRATEGY);
}

// One candidate's deflate stream: counted, and with a spool kept: in memory while it is small,
// in a file of its own once it outgrows that.
class CandidateStream {
public:
    CandidateStream(int memoryLevel, StreamSpool* spool)
        : memoryLevel_(memoryLevel), spool_(spool) {
        // A constructor cannot return the failure, so it is remembered; choose asks started()
        // before it feeds anything.
        started_ = startDeflate(stream_, memoryLevel) == Z_OK;
    }
    ~CandidateStream() {
        if (started_) deflateEnd(&stream_);
        // A spilled file belongs to this object until place() hands it on, so a losing candidate,
        // or one dropped after an error, removes its own.
        if (spilled_) {
            if (spilled_->isOpen()) (void)spilled_->close();
            if (!handedOn_) (void)files::Remove(spilled_->path());
        }
    }
    CandidateStream(const CandidateStream&) = delete;
    CandidateStream& operator=(const CandidateStream&) = delete;

    bool started() const { return started_; }
    int memoryLevel() const { return memoryLevel_; }
    std::uint64_t total() const { return total_; }

    // Takes in the whole block before it returns, so the caller may reuse the input buffer. After
    // the call with `last`, the stream is complete and total() is its final size.
    core::Status feed(const unsigned char* input, std::size_t size, bool last,
                      std::string_view what) {
        // The cast is for zlib's next_in, which is not const by default; deflate does not write to
        // the input.
        stream_.next_in = const_cast<unsigned char*>(input);
        stream_.avail_in = static_cast<uInt>(size);
        const int flush = last ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream_.next_out = output_.data();
            stream_.avail_out = static_cast<uInt>(output_.size());
            status = deflate(&stream_, flush);
            if (status == Z_STREAM_ERROR) return core::fail("deflating {}", what);
            const std::size_t made = output_.size() - stream_.avail_out;
            total_ += made;
            if (auto kept = keep(output_.data(), made); !kept) return kept;
        } while (stream_.avail_out == 0 || (last && status != Z_STREAM_END));
        return {};
    }

    // Hands the whole stream to the spool and says where it lies.
    core::Result<StreamPlace> place() {
        // A stream that never spilled is still whole in memory, and is added to the file that the
        // small ones share.
        if (!spilled_) return spool_->appendSmall(buffered_);
        if (auto closed = spilled_->close(); !closed) return std::unexpected(closed.error());
        // From here on the file must outlive this object, so the destructor leaves it.
        handedOn_ = true;
        return StreamPlace{spilled_->path(), 0};
    }

private:
    core::Status keep(const unsigned char* bytes, std::size_t size) {
        if (spool_ == nullptr || size == 0) return {};
        // Tested against the size after adding, so the buffer never grows past the limit. Once a
        // file exists, later output goes to it even if it is tiny.
        if (!spilled_ && buffered_.size() + size <= StreamSpool::SMALL_STREAM) {
            buffered_.append(reinterpret_cast<const char*>(bytes), size);
            return {};
        }
        if (!spilled_) {
            auto file = files::OpenFile(spool_->newLargeFile(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (!file) return std::unexpected(file.error());
            spilled_ = std::move(*file);
            // The buffered start has to be written before the new bytes, or the stream in the file
            // would be out of order.
            if (auto written = spilled_->writeAll(buffered_); !written) return written;
            buffered_ = {};
        }
        return spilled_->writeAll(bytes, size);
    }

    int memoryLevel_;
    StreamSpool* spool_;
    bool started_ = false;
    z_stream stream_{};
    std::uint64_t total_ = 0;
    std::vector<unsigned char> output_ = std::vector<unsigned char>(BLOCK_SIZE);
    std::string buffered_;
    std::optional<files::File> spilled_;
    bool handedOn_ = false;
};

// `what` names the input in error texts. Any error return destroys the candidates, which ends
// their zlib streams and removes their spilled files.
core::Result<EntryCompression> choose(const BlockReader& read, std::string_view what,
                                      StreamSpool* spool) {
    std::vector<std::unique_ptr<CandidateStream>> candidates;
    for (const int level : MEMORY_LEVELS) {
        // Held by pointer because the class can be neither copied nor moved, and so could not lie
        // in a growing vector itself.
        candidates.push_back(std::make_unique<CandidateStream>(level, spool));
        if (!candidates.back()->started()) return core::fail("deflating {}: cannot start", what);
    }
    EntryCompression chosen;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> input(BLOCK_SIZE);
    for (bool last = false; !last;) {
        auto n = read(input.data(), input.size());
        if (!n) return std::unexpected(n.error());
        // Only a read of 0 bytes ends the input. That empty block is still fed to the candidates,
        // since it is what makes them finish their streams.
        last = *n == 0;
        chosen.size += *n;
        crc = crc32(crc, input.data(), static_cast<uInt>(*n));
        for (auto& candidate : candidates) {
            if (auto fed = candidate->feed(input.data(), *n, last, what); !fed) {
                return std::unexpected(fed.error());
            }
        }
    }
    chosen.crc = static_cast<std::uint32_t>(crc);
    CandidateStream* best = nullptr;
    for (const auto& candidate : candidates) {
        // Each candidate must beat the best so far, beginning with the stored size. For 1000 bytes
        // that deflate to 620 and 610, the second wins; at 620 and 620 the first stays. An empty
        // input is stored, as even an empty deflate stream takes 2 bytes.
        if (candidate->total() >= chosen.entrySize()) continue;
        chosen.memoryLevel = candidate->memoryLevel();
        chosen.deflatedSize = candidate->total();
        best = candidate.get();
    }
    // For a stored entry no stream is placed, and chosen.stream stays as it was made.
    if (spool != nullptr && best != nullptr) {
        auto placed = best->place();
        if (!placed) return std::unexpected(placed.error());
        chosen.stream = std::move(*placed);
    }
    return chosen;
}

}  // namespace

core::Result<StreamPlace> StreamSpool::appendSmall(std::string_view bytes) {
    // The lock covers both the write and the offset, so two threads' streams cannot mix and each
    // place matches its bytes.
    std::lock_guard lock(mutex_);
    if (!small_) {
        auto file = files::OpenFile(folder_ / "small", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!file) return std::unexpected(file.error());
        small_ = std::move(*file);
    }
    if (auto written = small_->writeAll(bytes); !written) return std::unexpected(written.error());
    // Streams of 300 and 200 bytes get the offsets 0 and 300. The place holds no length; that is
    // the deflatedSize of the choice.
    StreamPlace place{folder_ / "small", smallEnd_};
    smallEnd_ += bytes.size();
    return place;
}

// Gives out a name and creates nothing: the candidate opens the file and is responsible for it
// until it is handed on.
fs::path StreamSpool::newLargeFile() {
    return folder_ / ("large" + std::to_string(nextLarge_++));
}

core::Result<EntryCompression> ChooseCompression(const fs::path& file, StreamSpool* spool) {
    auto in = files::Open(file);
    if (!in) return std::unexpected(in.error());
    return choose([&](unsigned char* buffer, std::size_t size) { return in->read(buffer, size); },
                  file.string(), spool);
}

core::Result<EntryCompression> ChooseCompression(std::string_view bytes, StreamSpool* spool) {
    return choose(
        [&](unsigned char* buffer, std::size_t size) -> core::Result<std::size_t> {
            // The view shrinks with each call until nothing is left: 600 KiB is read as 256, 256
            // and 88 KiB, and then 0, which ends the loop in choose.
            const std::size_t n = std::min(size, bytes.size());
            std::memcpy(buffer, bytes.data(), n);
            bytes.remove_prefix(n);
            return n;
        },
        "a text", spool);
}

// Runs the same choice without a spool, so the size is measured by really deflating, but no output
// is kept in memory or on disk.
core::Result<std::uint64_t> ZipEntrySize(const fs::path& file) {
    auto chosen = ChooseCompression(file);
    if (!chosen) return std::unexpected(chosen.error());
    return chosen->entrySize();
}

}  // namespace publisher
