// Range requests for a few runs of bytes of one file: a batch like any other, so that they pass
// the same client settings, speed limit, speed floor, size caps and byte count as whole files.

#include "common/core/try.hpp"
#include "zarn/repository/download.hpp"
#include "zarn/repository/download_batch.hpp"
#include "zarn/repository/fetcher.hpp"

namespace zarn_repository {

core::Result<RangeOutcome> fetchRanges(std::stop_token token, const std::string& address,
                                       const std::string& relativePath, std::int64_t fileSize,
                                       const std::vector<ByteRange>& ranges, const RangeSink& sink,
                                       int nrWorkers, const DownloadClient& client) {
    for (const ByteRange& range : ranges) {
        if (range.offset < 0 || range.length <= 0 || range.offset > fileSize - range.length) {
            return core::fail("{}: range of {} bytes at {} lies outside its {} bytes", relativePath,
                              range.length, range.offset, fileSize);
        }
    }
    // A file is read in ranges only as far as it may be downloaded whole.
    if (client.sizeCap) {
        if (const std::int64_t cap = client.sizeCap(relativePath); cap >= 0 && fileSize > cap) {
            return core::fail("{}: larger than {} bytes, the most this file may have", relativePath,
                              cap);
        }
    }
    const progress::FileQueue noProgress;
    download::Batch batch(std::move(token), {}, noProgress, nrWorkers, client, ranges.size());
    for (const ByteRange& range : ranges) {
        TRY(batch.addRange(address, relativePath, fileSize, range, sink));
    }
    TRY(batch.run());
    return batch.rangesRefused() ? RangeOutcome::Unsupported : RangeOutcome::Fetched;
}

}  // namespace zarn_repository
