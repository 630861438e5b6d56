/*
 * Sends one HTTP request per call through libcurl and sorts the outcome into a status, a detail
 * text and whatever reply arrived. The payload is serialised and the address, method and headers
 * are checked before a curl handle exists. During the transfer curl feeds two callbacks that share
 * one Exchange on the calling function's stack, and that record decides whether a failure counts
 * as sending or as reading. A complete reply may then pass through the caller's decoder. Apart
 * from the one-time curl set-up, calls share no state here.
 */
#include "common/zelmapi/http.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "common/core/json_depth.hpp"

namespace zelmapi {

namespace {

// Limits the connection phase only, which for curl includes the name lookup and the TLS handshake.
constexpr long CONNECT_TIMEOUT_MS = 2000;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// curl's global set-up is not safe to race with the first handle of another thread.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Serves both header names and methods. The cast matters because isalnum is undefined for a
// negative char, which bytes above 127 can be.
bool isTokenChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// Collects the body and notes when the headers of the final reply (not an interim 1xx one) have
// arrived, which separates a failed send from a failed read of the body.
struct Exchange {
    std::string body;
    // Code of the latest status line, 0 until one arrives; an interim 100 is overwritten by the
    // 200 that follows it.
    long lastStatus = 0;
    bool headersDone = false;
    bool tooLarge = false;
};

// A reply past the cap ends the exchange: the backend's replies are small records, and one
// that is not must not fill the memory.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    // Tested before appending, so the body never grows past the cap and a reply of exactly
    // MAX_REPLY_BYTES still fits. Returning 0 for a non-empty chunk makes curl abort with a write
    // error; `tooLarge` records the real cause.
    if (exchange->body.size() + size * count > MAX_REPLY_BYTES) {
        exchange->tooLarge = true;
        return 0;
    }
    exchange->body.append(data, size * count);
    return size * count;
}

// curl calls this once for each header line, the status line and the closing blank line included.
// The data has no terminating NUL, so its length must come from the arguments.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            // In "HTTP/1.1 200 OK" the first blank is at index 8, and the three characters after
            // it give 200.
            exchange->lastStatus =
                std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        }
    } else if ((line == "\r\n" || line == "\n") && exchange->lastStatus >= 200) {
        exchange->headersDone = true;
    }
    return size * count;
}

// The text of a nlohmann exception without its "[json.exception.parse_error.101] " prefix.
std::string jsonErrorText(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// `canonical` must already be in the form canonicalHeaderKey returns, because only the listed
// names are converted.
bool hasHeader(const Headers& headers, std::string_view canonical) {
    for (const auto& [name, value] : headers) {
        if (canonicalHeaderKey(name) == canonical) return true;
    }
    return false;
}

// Builds the header list; a name or value that could split the request fails without showing
// the value, which may be a secret.
core::Result<List> makeHeaderList(const Headers& headers, bool hasBody) {
    List list;
    auto add = [&](const std::string& line) {
        // curl copies the line, so a temporary will do. On failure it returns null and leaves the
        // old list intact, still owned by `list`.
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) return false;
        // The appended list starts with the old one (or is new): `next` owns it all now.
        (void)list.release();
        list.reset(next);
        return true;
    };
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
            return core::fail("invalid header field name \"{}\"", name);
        }
        // The explicit length 3 keeps the NUL in the search set. A NUL inside a value would
        // otherwise cut the line short at c_str().
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return core::fail("invalid header field value for \"{}\"", canonicalHeaderKey(name));
        }
        // curl sends "X-Name;" as a header with an empty value, whereas "X-Name:" would mean that
        // the header is to be left out.
        std::string line = canonicalHeaderKey(name) + (value.empty() ? ";" : ": " + value);
        if (!add(line)) return core::fail("out of memory building headers");
    }
    // curl would add a form content type to a body and wait for "100 Continue" on larger ones.
    if (hasBody && !hasHeader(headers, "Content-Type") && !add("Content-Type:")) {
        return core::fail("out of memory building headers");
    }
    // A name with a colon and no value removes the header curl would add by itself.
    if (!add("Expect:")) return core::fail("out of memory building headers");
    if (!hasHeader(headers, "Connection") && !add("Connection: close")) {
        return core::fail("out of memory building headers");
    }
    return list;
}

}  // namespace

// Turns "content-TYPE" into "Content-Type": a letter is raised at the start and after each hyphen,
// and lowered elsewhere. A name with a character outside the token set comes back unchanged.
std::string canonicalHeaderKey(std::string_view name) {
    std::string out(name);
    if (!std::all_of(out.begin(), out.end(), isTokenChar)) return out;
    bool upper = true;
    for (char& c : out) {
        c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    return out;
}

std::string redactedUrl(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    auto authorityStart = scheme + 3;
    auto authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
    // The last '@' ends the user part, so a password that itself contains '@' is replaced whole.
    // An '@' in the path or query lies beyond the authority and is not considered.
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authorityStart)) + std::string(userinfo.substr(0, colon)) +
           ":xxxxx" + std::string(url.substr(authorityStart + at));
}

std::string redactedBody(std::string_view body) {
    // Checked first because `walk` recurses once per nesting level.
    if (!core::CheckJsonDepth(body)) return std::string(body);
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(body, nullptr, false);
    if (doc.is_discarded()) return std::string(body);
    bool hidden = false;
    std::function<void(nlohmann::ordered_json&)> walk = [&](nlohmann::ordered_json& node) {
        if (node.is_object()) {
            for (auto& [key, value] : node.items()) {
                if (key == "token") {
                    // The value is replaced whatever its type, so an object under this key
                    // disappears whole and is not walked.
                    value = "[hidden]";
                    hidden = true;
                } else {
                    walk(value);
                }
            }
        } else if (node.is_array()) {
            for (auto& item : node) walk(item);
        }
    };
    walk(doc);
    // With nothing replaced, the original text is returned to keep its own spacing; otherwise the
    // document is written out compactly, with its key order kept.
    if (!hidden) return std::string(body);
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `response` is set once the final headers have arrived, even if the body then breaks off. An HTTP
// error code such as 404 is not a failure here: `status` stays good and the caller must look at
// the code.
CallResult HttpCallAndReturn(std::string_view url, std::string_view method, const Headers& headers,
                             const std::optional<nlohmann::json>& payload,
                             const ReplyDecoder* reply) {
    CallResult result;
    std::string shownUrl = redactedUrl(url);
    // For failures before the final headers: `response` stays empty, which tells the caller that
    // no reply was received.
    auto sendFailure = [&](std::string_view what) {
        result.status = core::fail("{} \"{}\": {}", method, shownUrl, what);
        result.detail = "failure";
        return result;
    };

    std::string body;
    if (payload) {
        try {
            // dump throws when a string in the payload is not valid UTF-8.
            body = payload->dump(1, ' ');
        } catch (const std::exception& e) {
            result.status = core::fail("{}", jsonErrorText(e));
            result.detail = "unable to serialize payload";
            return result;
        }
    }

    // Only plain and TLS web addresses are spoken; anything else could reach a local file or
    // another protocol through the backend address.
    if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) {
        return sendFailure("unsupported protocol scheme");
    }
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) {
        return sendFailure("invalid method");
    }

    auto headerList = makeHeaderList(headers, payload.has_value());
    if (!headerList) return sendFailure(headerList.error().message());

    initCurlOnce();
    Easy easy(curl_easy_init());
    if (!easy) return sendFailure("cannot create an HTTP client");
    CURL* h = easy.get();

    Exchange exchange;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // curl needs NUL-terminated strings, which a string_view does not promise.
    std::string urlText(url);
    std::string methodText(method);
    curl_easy_setopt(h, CURLOPT_URL, urlText.c_str());
    // Holds curl's own reading of the address to the two schemes tested above. Redirects are not
    // followed, as curl does so only on request, so a 302 is returned like other replies.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Together with the empty proxy below, this keeps curl from using proxies named in environment
    // variables.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    // curl keeps only a pointer to this list and to the body set below, so both must stay alive
    // and unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList->get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    if (payload) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        // POSTFIELDS has switched the request to POST; this replaces just the method word, so a
        // PUT or a GET with a payload still sends its body.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    } else if (methodText == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (methodText == "HEAD") {
        // Naming HEAD as a custom method would leave curl waiting for a body that never comes.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        std::string what = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
        // curl's own text would only report a failed write, so the cap is named instead.
        if (exchange.tooLarge) what = fmt::format("reply larger than {} bytes", MAX_REPLY_BYTES);
        if (!exchange.headersDone) return sendFailure(what);
        result.response = Response{std::move(exchange.body), exchange.lastStatus};
        result.status = core::fail("{} \"{}\": reading the reply: {}", method, shownUrl, what);
        result.detail = "read failure";
        return result;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.response = Response{std::move(exchange.body), status};

    if (reply != nullptr) {
        const std::string& text = result.response->Body;
        core::Status decoded;
        try {
            // The depth is checked before parsing. An empty body, as with a 204, fails in parse,
            // so a decoder should be passed only where JSON is expected; exceptions from the
            // decoder itself also end in the catch below.
            decoded = core::CheckJsonDepth(text);
            if (decoded) decoded = (*reply)(nlohmann::json::parse(text));
        } catch (const std::exception& e) {
            decoded = core::fail("{}", jsonErrorText(e));
        }
        if (!decoded) {
            result.status = std::move(decoded);
            result.detail = "unable to deserialize response:\n" + redactedBody(text);
            return result;
        }
    }
    return result;
}

}  // namespace zelmapi
