#include "publisher/entry_compression.hpp"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/core/scope_exit.hpp"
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

// One candidate's deflate stream: counted, and written to a file when one is given.
class CandidateStream {
public:
    CandidateStream(int memoryLevel, files::File* sink) : memoryLevel_(memoryLevel), sink_(sink) {
        started_ = startDeflate(stream_, memoryLevel) == Z_OK;
    }
    ~CandidateStream() {
        if (started_) deflateEnd(&stream_);
    }
    CandidateStream(const CandidateStream&) = delete;
    CandidateStream& operator=(const CandidateStream&) = delete;

    bool started() const { return started_; }
    int memoryLevel() const { return memoryLevel_; }
    std::uint64_t total() const { return total_; }

    core::Status feed(const unsigned char* input, std::size_t size, bool last,
                      std::string_view what) {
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
            if (sink_ != nullptr && made > 0) {
                if (auto written = sink_->writeAll(output_.data(), made); !written) return written;
            }
        } while (stream_.avail_out == 0 || (last && status != Z_STREAM_END));
        return {};
    }

private:
    int memoryLevel_;
    files::File* sink_;
    bool started_ = false;
    z_stream stream_{};
    std::uint64_t total_ = 0;
    std::vector<unsigned char> output_ = std::vector<unsigned char>(BLOCK_SIZE);
};

fs::path candidatePath(const fs::path& keep, int memoryLevel) {
    return keep.string() + ".m" + std::to_string(memoryLevel);
}

core::Result<EntryCompression> choose(const BlockReader& read, std::string_view what,
                                      const fs::path& keep) {
    // Every candidate's file is removed on the way out but the chosen one, renamed by then.
    core::ScopeExit removeCandidates([&] {
        if (keep.empty()) return;
        for (const int level : MEMORY_LEVELS) (void)files::Remove(candidatePath(keep, level));
    });
    std::vector<files::File> sinks;
    if (!keep.empty()) {
        for (const int level : MEMORY_LEVELS) {
            auto sink =
                files::OpenFile(candidatePath(keep, level), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (!sink) return std::unexpected(sink.error());
            sinks.push_back(std::move(*sink));
        }
    }
    std::vector<std::unique_ptr<CandidateStream>> candidates;
    for (std::size_t i = 0; i < MEMORY_LEVELS.size(); ++i) {
        candidates.push_back(std::make_unique<CandidateStream>(
            MEMORY_LEVELS[i], sinks.empty() ? nullptr : &sinks[i]));
        if (!candidates.back()->started()) return core::fail("deflating {}: cannot start", what);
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
        for (auto& candidate : candidates) {
            if (auto fed = candidate->feed(input.data(), *n, last, what); !fed) {
                return std::unexpected(fed.error());
            }
        }
    }
    chosen.crc = static_cast<std::uint32_t>(crc);
    for (const auto& candidate : candidates) {
        if (candidate->total() >= chosen.entrySize()) continue;
        chosen.memoryLevel = candidate->memoryLevel();
        chosen.deflatedSize = candidate->total();
    }
    for (auto& sink : sinks) {
        if (auto closed = sink.close(); !closed) return std::unexpected(closed.error());
    }
    if (!keep.empty() && chosen.memoryLevel) {
        if (auto moved = files::Rename(candidatePath(keep, *chosen.memoryLevel), keep); !moved) {
            return std::unexpected(moved.error());
        }
        chosen.stream = keep;
    }
    return chosen;
}

}  // namespace

core::Result<EntryCompression> ChooseCompression(const fs::path& file, const fs::path& keep) {
    auto in = files::Open(file);
    if (!in) return std::unexpected(in.error());
    return choose([&](unsigned char* buffer, std::size_t size) { return in->read(buffer, size); },
                  file.string(), keep);
}

core::Result<EntryCompression> ChooseCompression(std::string_view bytes, const fs::path& keep) {
    return choose(
        [&](unsigned char* buffer, std::size_t size) -> core::Result<std::size_t> {
            const std::size_t n = std::min(size, bytes.size());
            std::memcpy(buffer, bytes.data(), n);
            bytes.remove_prefix(n);
            return n;
        },
        "a text", keep);
}

core::Result<std::uint64_t> ZipEntrySize(const fs::path& file) {
    auto chosen = ChooseCompression(file);
    if (!chosen) return std::unexpected(chosen.error());
    return chosen->entrySize();
}

}  // namespace publisher
