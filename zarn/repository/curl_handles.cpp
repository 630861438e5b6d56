// What every libcurl transfer of the module shares: the library's one-time start, the client's
// options, and the reading of replies' Content-Range and status.

#include "zarn/repository/curl_handles.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "zarn/repository/download.hpp"

namespace zarn_repository {

namespace {

// libcurl allocates each transfer's receive buffer when the transfer starts and frees it when
// the transfer ends. glibc's allocator, left to itself, soon hands such memory back to the system
// whenever it lies free at the top of the heap, so that in a batch of thousands of small files
// every file cost two brk calls and the page faults of fresh memory: about a fifth of the batch's
// time. Fixed thresholds keep freed buffers in the heap for the next transfer: blocks under
// MMAP_THRESHOLD come from the heap, and it shrinks only once TRIM_THRESHOLD lies free.
#ifdef __GLIBC__
constexpr int MMAP_THRESHOLD = 4 * 1024 * 1024;
constexpr int TRIM_THRESHOLD = 32 * 1024 * 1024;
#endif

bool isHttps(std::string_view url) {
    constexpr std::string_view scheme = "https:";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

}  // namespace

void curl::globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef __GLIBC__
        mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
        mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
#endif
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

void curl::trackContentRange(std::string_view line, std::string& contentRange) {
    constexpr std::string_view name = "content-range:";
    if (line.starts_with("HTTP/")) {
        contentRange.clear();
    } else if (line.size() > name.size() &&
               std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                   return a == std::tolower(static_cast<unsigned char>(b));
               })) {
        line.remove_prefix(name.size());
        const auto first = line.find_first_not_of(" \t");
        const auto last = line.find_last_not_of(" \t\r\n");
        contentRange = first == std::string_view::npos
                           ? std::string()
                           : std::string(line.substr(first, last - first + 1));
    }
}

core::Status curl::setClientOptions(CURL* e, const DownloadClient& client, const std::string& url) {
    // Every option is set; the first one the library refuses is the error.
    CURLcode refused = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        CURLcode rc = curl_easy_setopt(e, option, value);
        if (refused == CURLE_OK) refused = rc;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may not take a transfer that began over TLS to plain http.
    set(CURLOPT_REDIR_PROTOCOLS_STR, isHttps(url) ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_USERAGENT, client.userAgent.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT, 30L);
    // Big files may take longer than any fixed total time, so there is none; instead a
    // transfer whose average speed stays under the floor for the whole window fails, and
    // without a floor one that moves nothing for two minutes.
    if (client.minBytesPerSecond > 0 && client.slowSeconds > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(client.minBytesPerSecond));
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.slowSeconds));
    } else {
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, 120L);
    }
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    if (!client.caFile.empty()) set(CURLOPT_CAINFO, client.caFile.c_str());
    if (refused != CURLE_OK) return core::fail("{}", curl_easy_strerror(refused));
    return {};
}

core::Error curl::statusError(long code) {
    return core::errorf("server returned {} {}", code, statusText(static_cast<int>(code)));
}

}  // namespace zarn_repository
