#pragma once
// The fetchers whose files come over HTTP(S) through the download engine: whole files in
// batches, and byte ranges of one file.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "zarn/repository/download.hpp"
#include "zarn/repository/fetcher.hpp"

namespace zarn_repository {

class HttpFetcher : public Fetcher {
public:
    core::Status FetchFiles(const std::string& basePath,
                            const std::vector<std::string>& relativePaths,
                            const std::string& absDestinationFolder,
                            const progress::RunContext& run) override;
    // Range requests ("Range: bytes=first-last"), a few at once; each answer must be a 206
    // whose Content-Range is exactly the range asked for.
    core::Result<RangeOutcome> FetchRanges(std::stop_token token, const std::string& basePath,
                                           const std::string& relativePath, std::int64_t fileSize,
                                           const std::vector<ByteRange>& ranges,
                                           const RangeSink& sink) override;

protected:
    // What is asked for the files of the repository folder `basePath`, in the order of
    // `relativePaths`: request addresses, which the client's address hook, if any, turns into
    // the addresses requested. Nothing is requested when this fails.
    virtual core::Result<std::vector<std::string>> requestAddresses(
        const std::string& basePath, const std::vector<std::string>& relativePaths) const = 0;
    // The client of one batch, or of the range requests of one file, in the folder `basePath`.
    virtual DownloadClient clientFor(const std::string& basePath) = 0;
    // How many transfers run at once.
    virtual int workers() const = 0;
};

}  // namespace zarn_repository
