// Range requests for a few runs of bytes of one file, on one thread through libcurl's multi
// interface, with the same client settings as whole-file downloads.

#include <algorithm>
#include <memory>
#include <optional>

#include "common/core/try.hpp"
#include "orvane-log/log.hpp"
#include "zarn/repository/curl_handles.hpp"
#include "zarn/repository/download.hpp"
#include "zarn/repository/fetcher.hpp"
#include "zarn/repository/resume.hpp"

namespace zarn_repository {

namespace {

const orvane_log::Logger& httpLog() {
    return orvane_log::get("httpfetcher");
}

struct RangeTransfer {
    ByteRange range;
    std::string rangeText;  // "first-last"
    std::int64_t fileSize = 0;
    const RangeSink* sink = nullptr;
    std::stop_token token;
    curl::Easy easy;
    std::string contentRange;
    std::int64_t received = 0;
    bool bodyStarted = false;
    bool unsupported = false;
    long badStatus = 0;
    std::optional<core::Error> failure;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

std::size_t onRangeHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<RangeTransfer*>(user);
    const std::size_t n = size * count;
    curl::trackContentRange(std::string_view(data, n), t->contentRange);
    return n;
}

// Hands the body to the sink once the reply has shown it is the range asked for; returning
// less than was offered ends the transfer.
std::size_t onRangeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<RangeTransfer*>(user);
    const std::size_t n = size * count;
    if (t->token.stop_requested()) return 0;
    long code = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (!t->bodyStarted) {
        t->bodyStarted = true;
        const std::int64_t last = t->range.offset + t->range.length - 1;
        if (code == 200 ||
            (code == 206 && !coversRange(t->contentRange, t->range.offset, last, t->fileSize))) {
            t->unsupported = true;
            return 0;
        }
    }
    if (code != 206) {
        t->badStatus = code;
        return 0;
    }
    if (t->received + static_cast<std::int64_t>(n) > t->range.length) {
        t->failure =
            core::errorf("the reply to range {} holds more bytes than asked for", t->rangeText);
        return 0;
    }
    if (auto taken = (*t->sink)(t->range.offset + t->received, std::string_view(data, n)); !taken) {
        t->failure = taken.error();
        return 0;
    }
    t->received += static_cast<std::int64_t>(n);
    return n;
}

}  // namespace

core::Result<RangeOutcome> fetchRanges(std::stop_token token, const std::string& address,
                                       const std::string& relativePath, std::int64_t fileSize,
                                       const std::vector<ByteRange>& ranges, const RangeSink& sink,
                                       int nrWorkers, const DownloadClient& client) {
    for (const ByteRange& range : ranges) {
        if (range.offset < 0 || range.length <= 0 || range.offset > fileSize - range.length) {
            return core::fail("{}: range of {} bytes at {} lies outside its {} bytes", relativePath,
                              range.length, range.offset, fileSize);
        }
    }
    curl::globalInit();
    curl::Multi multi(curl_multi_init());
    if (!multi) return core::fail("cannot start the downloads");
    CURLM* m = multi.get();
    const std::stop_callback wake(token, [m] { curl_multi_wakeup(m); });

    // The transfers are declared after the multi handle, so they are taken out of it and freed
    // before it goes.
    std::vector<std::unique_ptr<RangeTransfer>> running;
    struct Detach {
        CURLM* multi;
        std::vector<std::unique_ptr<RangeTransfer>>& transfers;
        ~Detach() {
            for (auto& t : transfers) {
                if (t && t->easy) curl_multi_remove_handle(multi, t->easy.get());
            }
        }
    } detach{m, running};

    std::size_t next = 0;
    int active = 0;
    auto startNext = [&]() -> core::Status {
        const ByteRange range = ranges[next++];
        auto t = std::make_unique<RangeTransfer>();
        t->range = range;
        t->rangeText = fmt::format("{}-{}", range.offset, range.offset + range.length - 1);
        t->fileSize = fileSize;
        t->sink = &sink;
        t->token = token;
        std::string url = address;
        if (client.resolveAddress) {
            TRY_ASSIGN(auto resolved, client.resolveAddress(address));
            url = std::move(resolved);
        }
        t->easy.reset(curl_easy_init());
        if (!t->easy) return core::fail("{}: cannot create a transfer", relativePath);
        CURL* e = t->easy.get();
        if (auto set = curl::setClientOptions(e, client, url); !set) {
            return core::fail("{}: {}", relativePath, set.error());
        }
        CURLcode refused = CURLE_OK;
        for (CURLcode rc : {curl_easy_setopt(e, CURLOPT_RANGE, t->rangeText.c_str()),
                            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onRangeBody),
                            curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(t.get())),
                            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onRangeHeader),
                            curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(t.get())),
                            curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(t.get())),
                            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer)}) {
            if (refused == CURLE_OK) refused = rc;
        }
        if (refused != CURLE_OK) {
            return core::fail("{}: {}", relativePath, curl_easy_strerror(refused));
        }
        if (CURLMcode rc = curl_multi_add_handle(m, e); rc != CURLM_OK) {
            return core::fail("{}: {}", relativePath, curl_multi_strerror(rc));
        }
        httpLog().debug("Requesting bytes {} of {}", t->rangeText, relativePath);
        running.push_back(std::move(t));
        ++active;
        return {};
    };

    // The outcome of one finished transfer: nothing when it brought its whole range.
    auto outcomeOf = [&](RangeTransfer& t,
                         CURLcode result) -> std::optional<core::Result<RangeOutcome>> {
        long code = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        if (t.unsupported || code == 416 || (code == 200 && result == CURLE_OK)) {
            httpLog().info("{}: the server does not answer range {} ({} {})", relativePath,
                           t.rangeText, code, t.contentRange);
            return RangeOutcome::Unsupported;
        }
        if (t.failure) return std::unexpected(*t.failure);
        if (t.badStatus != 0) return std::unexpected(curl::statusError(t.badStatus));
        if (result != CURLE_OK) {
            std::string_view reason = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(result);
            return core::fail("{}: {}", relativePath, reason);
        }
        if (code != 206) return std::unexpected(curl::statusError(code));
        if (t.received != t.range.length) {
            return core::fail("{}: the reply to range {} ended after {} of {} bytes", relativePath,
                              t.rangeText, t.received, t.range.length);
        }
        return std::nullopt;
    };

    const int workers = std::max(1, nrWorkers);
    for (;;) {
        if (token.stop_requested()) return std::unexpected(core::ErrCancelled());
        while (next < ranges.size() && active < workers) {
            if (auto started = startNext(); !started) return std::unexpected(started.error());
        }
        if (active == 0) break;
        int stillRunning = 0;
        if (CURLMcode rc = curl_multi_perform(m, &stillRunning); rc != CURLM_OK) {
            return core::fail("downloading: {}", curl_multi_strerror(rc));
        }
        bool changed = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            void* priv = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
            auto* t = static_cast<RangeTransfer*>(priv);
            const CURLcode result = msg->data.result;
            if (token.stop_requested()) return std::unexpected(core::ErrCancelled());
            if (auto outcome = outcomeOf(*t, result)) return *outcome;
            curl_multi_remove_handle(m, t->easy.get());
            std::erase_if(running, [t](const auto& owned) { return owned.get() == t; });
            --active;
            changed = true;
        }
        if (changed) continue;
        curl_multi_poll(m, nullptr, 0, 500, nullptr);
    }
    return RangeOutcome::Fetched;
}

}  // namespace zarn_repository
