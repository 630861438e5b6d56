/*
 * Both fetches take the same path: the subclass turns the relative paths into request addresses,
 * then supplies the client for this call, and the download engine runs the transfers with the
 * subclass's worker count.
 */
#include "zarn/repository/http_fetcher.hpp"

#include <utility>

#include "common/core/try.hpp"

namespace zarn_repository {

core::Status HttpFetcher::FetchFiles(const std::string& basePath,
                                     const std::vector<std::string>& relativePaths,
                                     const std::string& absDestinationFolder,
                                     const progress::RunContext& run) {
    TRY_ASSIGN(const auto addresses, requestAddresses(basePath, relativePaths));
    const DownloadClient client = clientFor(basePath);
    // The client is a local passed by address, so fetchFiles() must be done with it, on every
    // thread, by the time it returns.
    return fetchFiles(addresses, relativePaths, absDestinationFolder, workers(), &client, run);
}

core::Result<RangeOutcome> HttpFetcher::FetchRanges(
    std::stop_token token, const std::string& basePath, const std::string& relativePath,
    std::int64_t fileSize, const std::vector<ByteRange>& ranges, const RangeSink& sink) {
    TRY_ASSIGN(const auto addresses, requestAddresses(basePath, {relativePath}));
    const DownloadClient client = clientFor(basePath);
    return fetchRanges(std::move(token), addresses.front(), relativePath, fileSize, ranges, sink,
                       workers(), client);
}

}  // namespace zarn_repository
