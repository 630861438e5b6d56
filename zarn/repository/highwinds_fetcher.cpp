#include "zarn/repository/highwinds_fetcher.hpp"

#include "common/core/path_text.hpp"
#include "common/core/text.hpp"
#include "common/core/try.hpp"
#include "common/zelmapi/http.hpp"
#include "orvane-log/log.hpp"

namespace zarn_repository {

namespace {

const orvane_log::Logger& repoLog() {
    static const orvane_log::Logger logger("repository");
    return logger;
}

// The repository path the backend signs: Name and basePath joined with "/" and cleaned, always
// relative (a leading "/" of either part does not make it rooted).
std::string signedPath(std::string_view name, std::string_view basePath) {
    auto relative = [](std::string_view part) {
        return part.substr(std::min(part.find_first_not_of('/'), part.size()));
    };
    return core::JoinClean({relative(name), relative(basePath)}, '/');
}

// The part of relativePath inside basePath: "" for the folder itself, "/<path>" for a file in
// it. A path that only shares a prefix of a name with basePath ("1.1/patchX" for "1.1/patch"),
// or that steps out again through "..", is not inside it.
std::optional<std::string> requestAddressFor(const std::string& basePath,
                                             const std::string& relativePath) {
    if (!relativePath.starts_with(basePath)) return std::nullopt;
    std::string rest = relativePath.substr(basePath.size());
    bool separated =
        rest.empty() || rest.front() == '/' || basePath.empty() || basePath.back() == '/';
    if (!separated) return std::nullopt;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        std::string_view segment(rest.data() + start, end - start);
        if (segment == "." || segment == "..") return std::nullopt;
        start = end + 1;
    }
    return rest;
}

// The "ttl" of a signature: a decimal signed 64-bit count of seconds since the Unix epoch.
core::Result<std::int64_t> parseTtl(const std::string& text) {
    const auto value = core::ParseDecimal<std::int64_t>(text);
    if (!value && value.error() == std::errc::invalid_argument) {
        return core::fail("parsing signing ttl \"{}\": invalid syntax", text);
    }
    if (!value) return core::fail("parsing signing ttl \"{}\": value out of range", text);
    return *value;
}

}  // namespace

highwindsTransport::highwindsTransport(std::string signingBasePath, highwindsSigner& signer,
                                       std::int64_t signThreshold, WallClock clock)
    : signingBasePath_(std::move(signingBasePath)),
      signer_(signer),
      signThreshold_(signThreshold),
      clock_(std::move(clock)) {}

// Signs again when no signature is held or when fewer than the threshold's seconds remain (an
// expired signature has a negative time left). A fresh signature that is itself too short-lived
// fails this request; it is kept, so that the next request asks for a new one again.
core::Status highwindsTransport::renewIfNeeded() {
    // Counted in floating-point seconds, so that no ttl can overflow the clock's ticks.
    auto secondsLeft = [&] {
        return static_cast<double>(ttl_) -
               std::chrono::duration<double>(clock_().time_since_epoch()).count();
    };
    if (signDetails_ && !(static_cast<double>(signThreshold_) > secondsLeft())) return {};

    TRY_ASSIGN(auto details, signer_.signWithUrl(signingBasePath_));
    TRY_ASSIGN(auto ttl, parseTtl(details.Ttl));
    signDetails_ = std::move(details);
    ttl_ = ttl;
    if (static_cast<double>(signThreshold_) > secondsLeft()) {
        return core::fail("signing TTL received is too close to current time (threshold of {} sec)",
                          signThreshold_);
    }
    return {};
}

core::Result<std::string> highwindsTransport::signedAddress(const std::string& requestAddress) {
    zelmapi::UrlDetails details;
    {
        std::lock_guard lock(signMutex_);
        if (auto renewed = renewIfNeeded(); !renewed) return std::unexpected(renewed.error());
        details = *signDetails_;
    }
    // A file inside the folder arrives as "/<path>", so two slashes stand between the signed
    // folder and the file's path; the folder or single file itself gets no slash at all.
    if (requestAddress.empty()) return details.Prepend + details.Append;
    return details.Prepend + "/" + requestAddress + details.Append;
}

HighwindsHttpFetcher::HighwindsHttpFetcher(std::string name, std::string backend, std::string token,
                                           std::int64_t threshold, int nrWorkers)
    : Name(std::move(name)),
      Backend(std::move(backend)),
      threshold_(threshold),
      nrWorkers_(nrWorkers),
      token_(std::move(token)),
      clock_([] { return std::chrono::system_clock::now(); }) {}

std::shared_ptr<HighwindsHttpFetcher> NewHighwindsHttpFetcher(std::string name, std::string backend,
                                                              std::string token,
                                                              std::int64_t threshold,
                                                              int nrWorkers) {
    return std::make_shared<HighwindsHttpFetcher>(std::move(name), std::move(backend),
                                                  std::move(token), threshold, nrWorkers);
}

core::Result<zelmapi::UrlDetails> HighwindsHttpFetcher::signWithUrl(
    const std::string& repositoryPath) {
    repoLog().debug("Requesting signed url from {} for {}", zelmapi::redactedUrl(Backend),
                    repositoryPath);
    auto details = zelmapi::GetPatchRepoUrlReply(Backend, repositoryPath, token_);
    if (!details) return core::wrapped("contacting repo: {}", details.error());
    return details;
}

DownloadClient HighwindsHttpFetcher::makeClient(const std::string& basePath) {
    auto transport =
        std::make_shared<highwindsTransport>(signedPath(Name, basePath), *this, threshold_, clock_);
    DownloadClient client = limitedClient(*this);
    client.userAgent = std::string(HIGHWINDS_USER_AGENT);
    client.resolveAddress = [transport](const std::string& requestAddress) {
        return transport->signedAddress(requestAddress);
    };
    return client;
}

core::Result<std::vector<std::string>> HighwindsHttpFetcher::requestAddresses(
    const std::string& basePath, const std::vector<std::string>& relativePaths) const {
    std::vector<std::string> addresses;
    addresses.reserve(relativePaths.size());
    for (const auto& relativePath : relativePaths) {
        auto address = requestAddressFor(basePath, relativePath);
        if (!address) return core::fail("highwinds base path is not part of relative path");
        addresses.push_back(std::move(*address));
    }
    return addresses;
}

}  // namespace zarn_repository
