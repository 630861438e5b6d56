#pragma once
// The fetcher of a repository at a plain HTTP(S) address.

#include <string>

#include "zarn/repository/fetcher.hpp"

namespace zarn_repository {

class UrlHttpFetcher : public Fetcher {
public:
    // Always this many transfers at once.
    static constexpr int WORKERS = 4;

    explicit UrlHttpFetcher(std::string location) : location(std::move(location)) {}

    // A batch of one file, not cancellable.
    core::Status FetchFile(const std::string& relativePath, const std::string& absDestinationFolder,
                           const progress::FileQueue& progress) override;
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

    // The address of a file: the repository address with relativePath joined to its path and
    // cleaned; scheme, user information, host, port, query and fragment stay as they are.
    core::Result<std::string> fileURL(const std::string& relativePath) const;

    std::string location;  // the repository root's address, as parsed
};

// Parses the repository address; the parser's failure is returned unchanged.
core::Result<std::shared_ptr<UrlHttpFetcher>> NewWebHttpFetcher(const std::string& location);

}  // namespace zarn_repository
