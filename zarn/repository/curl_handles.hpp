#pragma once
// Private to the repository module: owners of libcurl handles.

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "common/core/error.hpp"

namespace zarn_repository::curl {

struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct UrlCleanup {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct StringFree {
    void operator()(char* s) const { curl_free(s); }
};

using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
using Url = std::unique_ptr<CURLU, UrlCleanup>;
using String = std::unique_ptr<char, StringFree>;

// Initialises libcurl once per process, before the first handle is made.
void globalInit();

}  // namespace zarn_repository::curl

namespace zarn_repository {
struct DownloadClient;
}

namespace zarn_repository::curl {

// Sets what every transfer of a client has: the address, the protocols and redirects allowed,
// the user agent, timeouts and the speed floor, and the certificate authorities.
core::Status setClientOptions(CURL* easy, const DownloadClient& client, const std::string& url);
// Keeps the Content-Range of the latest reply from one header line; a status line begins a new
// reply (after a redirect, for instance).
void trackContentRange(std::string_view line, std::string& contentRange);
// "server returned <code> <reason>".
core::Error statusError(long code);

}  // namespace zarn_repository::curl
