#pragma once
// The fetcher of a repository on the content-delivery network, which serves a file only under a
// signed, time-limited address. Each download batch asks the account backend once to sign the
// folder it downloads, builds every file's address from the signature's parts, and asks again
// when the signature is about to run out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/zelmapi/zelmapi.hpp"
#include "zarn/repository/download.hpp"
#include "zarn/repository/http_fetcher.hpp"

namespace zarn_repository {

inline constexpr std::string_view HIGHWINDS_USER_AGENT = "OrvaneInteractiveZarn/1.0";

// What a transport asks for a signature.
class highwindsSigner {
public:
    virtual ~highwindsSigner() = default;
    virtual core::Result<zelmapi::UrlDetails> signWithUrl(const std::string& repositoryPath) = 0;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The signature state of one download batch. Transfers of the batch call signedAddress() at the
// same time; the mutex makes sure at most one signing request is under way and that the others
// then use its result.
class highwindsTransport {
public:
    highwindsTransport(std::string signingBasePath, highwindsSigner& signer,
                       std::int64_t signThreshold, WallClock clock);

    // The signed address of a request address ("" for the signed path itself, "/<path>" for a
    // file inside a signed folder), signing first when no signature is held or fewer than the
    // threshold's seconds of validity remain.
    core::Result<std::string> signedAddress(const std::string& requestAddress);

    const std::string& signingBasePath() const { return signingBasePath_; }

private:
    core::Status renewIfNeeded();

    const std::string signingBasePath_;
    highwindsSigner& signer_;
    const std::int64_t signThreshold_;
    const WallClock clock_;

    std::mutex signMutex_;
    std::optional<zelmapi::UrlDetails> signDetails_;
    std::int64_t ttl_ = 0;  // seconds since the Unix epoch
};

class HighwindsHttpFetcher : public HttpFetcher, public highwindsSigner {
public:
    // name: the repository's name on the network; backend: the account backend's base address;
    // token: the session token (may be empty); threshold: least remaining validity, in seconds,
    // a signature must have; nrWorkers: transfers run at once.
    HighwindsHttpFetcher(std::string name, std::string backend, std::string token,
                         std::int64_t threshold, int nrWorkers);

    core::Result<zelmapi::UrlDetails> signWithUrl(const std::string& repositoryPath) override;

    // A download client with its own transport, and so its own signature, for one batch.
    DownloadClient makeClient(const std::string& basePath);

    // Tests replace the wall clock to let signatures run out without waiting.
    void setClock(WallClock clock) { clock_ = std::move(clock); }

    const std::string Name;
    const std::string Backend;

protected:
    // The files' paths below the signed folder `basePath`; every relative path must lie in it.
    // A single file (a batch of one) is signed by itself.
    core::Result<std::vector<std::string>> requestAddresses(
        const std::string& basePath, const std::vector<std::string>& relativePaths) const override;
    DownloadClient clientFor(const std::string& basePath) override { return makeClient(basePath); }
    int workers() const override { return nrWorkers_; }

private:
    std::int64_t threshold_;
    int nrWorkers_;
    std::string token_;
    WallClock clock_;
};

std::shared_ptr<HighwindsHttpFetcher> NewHighwindsHttpFetcher(std::string name, std::string backend,
                                                              std::string token,
                                                              std::int64_t threshold,
                                                              int nrWorkers);

}  // namespace zarn_repository
