#pragma once
// Private to the repository module: owners of libcurl handles.

#include <memory>

#include <curl/curl.h>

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
