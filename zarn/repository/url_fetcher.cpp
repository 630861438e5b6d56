/*
 * Makes the addresses of a repository's files from its root address, using libcurl's URL
 * functions. NewWebHttpFetcher parses the root once and keeps the parser's own text as `location`;
 * fileURL and requestAddresses parse that again into an AddressMaker, which swaps in a new path
 * for each file. FetchFilePastCaches instead changes the root's query and lets a second,
 * short-lived fetcher do the download.
 */
#include "zarn/repository/url_fetcher.hpp"

#include <filesystem>
#include <random>

#include "common/core/try.hpp"
#include "zarn/repository/curl_handles.hpp"
#include "zarn/repository/download.hpp"

namespace zarn_repository {

namespace {

core::Result<curl::Url> parseUrl(const std::string& text) {
    curl::globalInit();
    curl::Url url(curl_url());
    if (!url) return core::fail("out of memory");
    // With flags 0 libcurl guesses no scheme, so "host/repo" is an error and not read as http.
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
    if (rc != CURLUE_OK) return core::fail("parse \"{}\": {}", text, curl_url_strerror(rc));
    return url;
}

// Cleans a "/"-separated address path the way a URL path is read: "." and ".." resolved,
// doubled slashes collapsed, always absolute.
std::string cleanUrlPath(const std::string& path) {
    // The leading slash makes the path absolute, so a ".." at the root vanishes: "/../x" becomes
    // "/x". Normalizing keeps a trailing slash, which the loop then strips, except from a lone
    // "/".
    std::string clean = std::filesystem::path("/" + path).lexically_normal().generic_string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    return clean;
}

// The repository address parsed once, so that the addresses of a whole batch of files are made
// without parsing it again for each of them.
class AddressMaker {
public:
    static core::Result<AddressMaker> parse(const std::string& location) {
        TRY_ASSIGN(auto url, parseUrl(location));
        AddressMaker maker;
        char* raw = nullptr;
        // The path is taken decoded because fileURL encodes the joined path again. Left encoded, a
        // "%20" in the root would end up as "%2520".
        if (curl_url_get(url.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) == CURLUE_OK) {
            curl::String owned(raw);
            maker.basePath_ = owned.get();
        }
        maker.base_ = std::move(url);
        return maker;
    }

    // Works on a copy of the parsed root, so one maker serves many files and what it does not set,
    // such as host and query, carries over. Encoding leaves slashes alone: root path "/repo" and
    // file "data/a b" give "/repo/data/a%20b".
    core::Result<std::string> fileURL(const std::string& relativePath) const {
        curl::Url url(curl_url_dup(base_.get()));
        if (!url) return core::fail("out of memory");
        std::string path = cleanUrlPath(basePath_ + "/" + relativePath);
        CURLUcode rc = curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE);
        if (rc != CURLUE_OK)
            return core::fail("address of {}: {}", relativePath, curl_url_strerror(rc));
        char* full = nullptr;
        rc = curl_url_get(url.get(), CURLUPART_URL, &full, 0);
        if (rc != CURLUE_OK)
            return core::fail("address of {}: {}", relativePath, curl_url_strerror(rc));
        curl::String owned(full);
        return std::string(owned.get());
    }

private:
    curl::Url base_;
    std::string basePath_;
};

}  // namespace

core::Result<std::shared_ptr<UrlHttpFetcher>> NewWebHttpFetcher(const std::string& location) {
    TRY_ASSIGN(auto parsed, parseUrl(location));
    char* text = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return core::fail("parse \"{}\": cannot read the address back", location);
    }
    curl::String owned(text);
    return std::make_shared<UrlHttpFetcher>(std::string(owned.get()));
}

core::Result<std::string> UrlHttpFetcher::fileURL(const std::string& relativePath) const {
    TRY_ASSIGN(auto maker, AddressMaker::parse(location));
    return maker.fileURL(relativePath);
}

// The addresses come back in the order of relativePaths, one for each. The first that cannot be
// made fails the whole call, so a caller never gets a shorter list.
core::Result<std::vector<std::string>> UrlHttpFetcher::requestAddresses(
    const std::string& /*basePath*/, const std::vector<std::string>& relativePaths) const {
    TRY_ASSIGN(auto maker, AddressMaker::parse(location));
    std::vector<std::string> urls;
    urls.reserve(relativePaths.size());
    for (const auto& relativePath : relativePaths) {
        TRY_ASSIGN(auto url, maker.fileURL(relativePath));
        urls.push_back(std::move(url));
    }
    return urls;
}

core::Status UrlHttpFetcher::FetchFilePastCaches(const std::string& relativePath,
                                                 const std::string& absDestinationFolder) {
    TRY_ASSIGN(auto url, parseUrl(location));
    std::random_device random;
    // Two 32-bit random numbers give 16 hex digits, so a repeated address is very unlikely.
    // CURLU_APPENDQUERY keeps a query the root already has: "key=1" becomes "key=1&fresh=...".
    const std::string query = fmt::format("fresh={:08x}{:08x}", random(), random());
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), CURLU_APPENDQUERY);
    if (rc != CURLUE_OK)
        return core::fail("address of {}: {}", relativePath, curl_url_strerror(rc));
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return core::fail("address of {}: cannot read the address back", relativePath);
    }
    curl::String owned(text);
    // The new query is part of this fetcher's root, and fileURL changes only the path, so the
    // file's address carries it. The size caps must be handed over before the fetch, and the bytes
    // received are added to this fetcher's count even when the fetch failed.
    UrlHttpFetcher fresh{std::string(owned.get())};
    fresh.SetSizeCaps(sizeCaps());
    auto fetched = fresh.FetchFile(relativePath, absDestinationFolder, nullptr);
    receivedCounter() += fresh.BytesReceived();
    return fetched;
}

DownloadClient UrlHttpFetcher::clientFor(const std::string& /*basePath*/) {
    return limitedClient(*this);
}

}  // namespace zarn_repository
