#pragma once
// The fetcher of a repository at a plain HTTP(S) address.

#include <string>

#include "zarn/repository/http_fetcher.hpp"

namespace zarn_repository {

class UrlHttpFetcher : public HttpFetcher {
public:
    // Always this many transfers at once.
    static constexpr int WORKERS = 4;

    explicit UrlHttpFetcher(std::string location) : location(std::move(location)) {}

    // The address of a file: the repository address with relativePath joined to its path and
    // cleaned; scheme, user information, host, port, query and fragment stay as they are.
    core::Result<std::string> fileURL(const std::string& relativePath) const;

    // The file at an address with a query of its own added, which caches keep apart from
    // every address asked before.
    core::Status FetchFilePastCaches(const std::string& relativePath,
                                     const std::string& absDestinationFolder) override;

    std::string location;  // the repository root's address, as parsed

protected:
    // The files' addresses (fileURL).
    core::Result<std::vector<std::string>> requestAddresses(
        const std::string& basePath, const std::vector<std::string>& relativePaths) const override;
    DownloadClient clientFor(const std::string& basePath) override;
    int workers() const override { return WORKERS; }
};

// Parses the repository address; the parser's failure is returned unchanged.
core::Result<std::shared_ptr<UrlHttpFetcher>> NewWebHttpFetcher(const std::string& location);

}  // namespace zarn_repository
