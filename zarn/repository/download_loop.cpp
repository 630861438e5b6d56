// The loop of a download batch: it lets transfers in as slots free up, prepares and sends their
// requests, settles each reply as curl finishes it, reports progress and stops on cancellation.

#include <algorithm>
#include <thread>
#include <utility>

#include "common/core/try.hpp"
#include "zarn/repository/download.hpp"
#include "zarn/repository/download_batch.hpp"
#include "zarn/repository/fetcher.hpp"
#include "zarn/repository/rate_limit.hpp"
#include "zarn/repository/resume.hpp"

namespace zarn_repository::download {

namespace {

constexpr auto TICK = std::chrono::milliseconds(500);

const orvane_log::Logger& repositoryLog() {
    return orvane_log::get("repository");
}

using curl::statusError;

// The loop thread receives. With cores to spare, threads besides it write the full blocks; on
// two cores the loop writes them itself, which measured as fast (with the server on the same
// machine) and costs no thread.
std::size_t writerLanes(int nrWorkers) {
    unsigned cores = std::thread::hardware_concurrency();
    if (cores <= 2) return 0;
    return std::min<std::size_t>(cores - 1, static_cast<std::size_t>(nrWorkers));
}

// The receive size under a speed limit: about a quarter second of the limit, so that transfers
// take turns often and none waits long for the bucket.
long chunkFor(std::int64_t limit) {
    constexpr long MIN_CHUNK = 16 * 1024;
    if (limit <= 0) return BUFFER_SIZE;
    return static_cast<long>(std::clamp<std::int64_t>(limit / 4, MIN_CHUNK, BUFFER_SIZE));
}

// The slow-transfer check of one transfer under the current speed limit (see DownloadClient).
// The floor stays while each of the batch's transfers may get four times the floor; otherwise
// only a transfer that receives nothing for a window fails, the window long enough for every
// transfer of the batch to get a chunk of its own twice over.
CURLcode applySpeedFloor(CURL* easy, const DownloadClient& client, long chunk, int nrWorkers) {
    constexpr long STALL_SECONDS = 120;
    const std::int64_t limit = DownloadRateLimiter().limit();
    const bool floorSet = client.minBytesPerSecond > 0 && client.slowSeconds > 0;
    const bool limitLeavesFloor =
        limit == 0 || (floorSet && client.minBytesPerSecond * 4 * nrWorkers <= limit);
    long speed = 1;
    long seconds = STALL_SECONDS;
    if (floorSet && limitLeavesFloor) {
        speed = static_cast<long>(client.minBytesPerSecond);
        seconds = static_cast<long>(client.slowSeconds);
    } else if (limit > 0) {
        const std::int64_t round = 2 * static_cast<std::int64_t>(nrWorkers) * chunk / limit + 1;
        seconds = static_cast<long>(std::max<std::int64_t>(STALL_SECONDS, round));
    }
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, speed);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
    return rc;
}

}  // namespace

Batch::Batch(std::stop_token token, const std::string& folder, const progress::FileQueue& progress,
             int nrWorkers, const DownloadClient& client, std::size_t files)
    : token_(std::move(token)),
      folder_(folder),
      progress_(progress),
      nrWorkers_(std::max(1, nrWorkers)),
      client_(client),
      writer_(writerLanes(nrWorkers_), 2 * static_cast<std::size_t>(nrWorkers_)),
      placer_([this](Transfer& t) { return place(t); },
              [this] {
                  if (polling_.load() && multi_) curl_multi_wakeup(multi_.get());
              }) {
    requests_.reserve(files);
    transfers_.reserve(files);
}

Batch::~Batch() {
    // Every easy handle leaves the multi handle before either is cleaned up.
    for (auto& t : transfers_) {
        if (t && t->easy && multi_) curl_multi_remove_handle(multi_.get(), t->easy.get());
    }
}

core::Status Batch::add(const std::string& url, const std::string& relativePath) {
    TRY_ASSIGN(auto destination, destinationPath(folder_, relativePath));
    if (!client_.resolveAddress) {
        curl::Url parsed(curl_url());
        if (!parsed) return core::fail("out of memory");
        CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
        if (rc != CURLUE_OK) {
            return core::fail("parse \"{}\": {}", url, curl_url_strerror(rc));
        }
    }
    Request request;
    request.address = url;
    request.relativePath = relativePath;
    request.destination = std::move(destination);
    requests_.push_back(std::move(request));
    transfers_.emplace_back();
    return {};
}

core::Status Batch::addRange(const std::string& url, const std::string& relativePath,
                             std::int64_t fileSize, ByteRange range, const RangeSink& sink) {
    Request request;
    request.address = url;
    request.relativePath = relativePath;
    request.sink = &sink;
    request.range = range;
    request.fileSize = fileSize;
    requests_.push_back(std::move(request));
    transfers_.emplace_back();
    return {};
}

void Batch::sendProgress(const Transfer& t, std::int64_t size) {
    if (progress_) progress_->send(progress::FileProgress{t.relativePath, size, t.written});
}

// The one way a transfer changes state outside its callbacks, so that the count of slots in use
// follows the states.
void Batch::moveTo(Transfer& t, State next) {
    active_ += static_cast<int>(holdsSlot(next)) - static_cast<int>(holdsSlot(t.state));
    t.state = next;
}

curl::Easy Batch::takeHandle() {
    if (idleHandles_.empty()) return curl::Easy(curl_easy_init());
    curl::Easy easy = std::move(idleHandles_.back());
    idleHandles_.pop_back();
    return easy;
}

void Batch::releaseHandle(Transfer& t) {
    if (!t.easy) return;
    curl_multi_remove_handle(multi_.get(), t.easy.get());
    idleHandles_.push_back(std::move(t.easy));
}

Transfer& Batch::makeTransfer(std::size_t index) {
    const Request& request = requests_[index];
    auto t = std::make_unique<Transfer>();
    t->index = index;
    t->relativePath = request.relativePath;
    t->requestAddress = request.address;
    t->destination = request.destination;
    t->token = token_;
    t->writer = &writer_;
    t->client = &client_;
    t->batch = this;
    t->target.file = &t->file;
    t->target.lane = index;
    if (request.sink) {
        t->sink = request.sink;
        t->wanted = request.range;
        t->rangeFileSize = request.fileSize;
        transfers_[index] = std::move(t);
        return *transfers_[index];
    }
    if (client_.sizeCap) t->cap = client_.sizeCap(t->relativePath);
    if (client_.expectedContent) t->content = client_.expectedContent(t->relativePath);
    if (t->content) {
        t->partialPath = partialPathFor(t->destination, *t->content);
        if (t->partialPath.empty()) t->content.reset();  // no hash to name it after
    }
    transfers_[index] = std::move(t);
    return *transfers_[index];
}

void Batch::announceWaiting() {
    while (next_ < requests_.size() && active_ < nrWorkers_) {
        const std::size_t index = next_++;
        announce(makeTransfer(index));
    }
}

void Batch::announce(Transfer& t) {
    httpLog().debug("Downloading: {}", t.relativePath);
    if (!client_.resolveAddress) {
        start(t, t.requestAddress);
        return;
    }
    moveTo(t, State::Preparing);
    t.prepared = std::make_shared<Prepared>();
    t.hookTask =
        std::async(std::launch::async, [hook = client_.resolveAddress, address = t.requestAddress,
                                        prepared = t.prepared, multi = multi_.get()] {
            auto resolved = hook(address);
            {
                std::lock_guard lock(prepared->mutex);
                prepared->address = std::move(resolved);
            }
            curl_multi_wakeup(multi);
        });
}

core::Status Batch::configure(Transfer& t, const std::string& url) {
    t.easy = takeHandle();
    if (!t.easy) return core::fail("{}: cannot create a transfer", t.relativePath);
    CURL* e = t.easy.get();
    // Every option is set; the first one the library refuses is the transfer's error.
    CURLcode refused = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        CURLcode rc = curl_easy_setopt(e, option, value);
        if (refused == CURLE_OK) refused = rc;
    };
    if (auto common = curl::setClientOptions(e, client_, url); !common) {
        return core::fail("{}: {}", t.relativePath, common.error());
    }
    set(CURLOPT_WRITEFUNCTION, &onWrite);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    // Handles are reused, so a transfer without a range clears the one before it.
    set(CURLOPT_RANGE, t.range.empty() ? static_cast<const char*>(nullptr) : t.range.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.errorBuffer);
    set(CURLOPT_FILETIME, 1L);
    // The common options (address, protocols, time-outs, the floor) come first; the rate
    // limit's chunk size and the floor that fits it are this batch's own.
    t.limitGeneration = DownloadRateLimiter().generation();
    t.chunk = chunkFor(DownloadRateLimiter().limit());
    set(CURLOPT_BUFFERSIZE, t.chunk);
    if (CURLcode rc = applySpeedFloor(e, client_, t.chunk, nrWorkers_); refused == CURLE_OK) {
        refused = rc;
    }
    if (refused != CURLE_OK) {
        return core::fail("{}: {}", t.relativePath, curl_easy_strerror(refused));
    }
    return {};
}

// Makes the transfer's folders and opens its kept bytes, then hands it to curl. A partial file
// that already holds every byte needs no request, only the check.
void Batch::start(Transfer& t, const std::string& url) {
    moveTo(t, State::Opening);
    t.url = url;
    if (t.sink) {
        t.range = fmt::format("{}-{}", t.wanted.offset, t.wanted.offset + t.wanted.length - 1);
        httpLog().debug("Requesting bytes {} of {}", t.range, t.relativePath);
        return launch(t);
    }
    if (auto prepared = prepareFiles(t); !prepared) return fail(t, prepared.error());
    if (t.content && t.kept > 0 && t.kept == t.content->size) return settle(t, -1, t.kept);
    launch(t);
}

// Sends the request: for the bytes after the kept ones, or for the whole file.
void Batch::launch(Transfer& t) {
    if (!t.sink) t.range = t.kept > 0 ? fmt::format("{}-", t.kept) : std::string();
    t.contentRange.clear();
    t.bodyOffset = 0;
    t.badStatus = 0;
    t.error.reset();
    t.errorBuffer[0] = '\0';
    moveTo(t, State::Requested);
    if (auto configured = configure(t, t.url); !configured) return fail(t, configured.error());
    CURLMcode rc = curl_multi_add_handle(multi_.get(), t.easy.get());
    if (rc != CURLM_OK)
        return fail(t, core::errorf("{}: {}", t.relativePath, curl_multi_strerror(rc)));
}

// Empties the partial file and downloads the whole file again. Every way here leaves the
// transfer without kept bytes, so a file is started over at most once.
void Batch::restart(Transfer& t, std::string_view reason) {
    httpLog().warning("{}: {}; downloading it again from the start", t.relativePath, reason);
    releaseHandle(t);
    if (auto drained = writeRest(t); !drained) return fail(t, drained.error());
    if (auto emptied = truncateToStart(t.file); !emptied) return fail(t, emptied.error());
    t.kept = 0;
    t.written = 0;
    launch(t);
}

// The temporary file becomes the destination only after a 2xx answer and a complete body. A
// reply that does not continue the kept bytes starts the file over.
void Batch::finish(Transfer& t, CURLcode result) {
    long code = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (t.sink) return finishRange(t, result, code);
    if (result != CURLE_OK) {
        if (t.token.stop_requested()) return;  // the cancellation clean-up takes over
        switch (t.state) {
            case State::RefusedRange:
                return restart(t, fmt::format("the reply ({} {}) does not continue the kept bytes",
                                              code, t.contentRange));
            case State::RefusedStatus:
                if (t.kept > 0 && t.badStatus == 416)
                    return restart(t, "the server refuses the range");
                return fail(t, statusError(t.badStatus));
            case State::WriteFailed:
            case State::OverCap: return fail(t, *t.error);
            default: break;
        }
        std::string_view reason = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(result);
        return fail(t, core::errorf("{}: {}", t.relativePath, reason));
    }
    if (t.kept > 0 && code == 416) return restart(t, "the server refuses the range");
    if (!isSuccessStatus(code)) return fail(t, statusError(code));
    if (t.kept > 0 && t.state == State::Requested) {
        return restart(t, "the reply holds none of the missing bytes");
    }
    t.finishedSize = t.expectedSize();
    curl_easy_getinfo(t.easy.get(), CURLINFO_FILETIME_T, &t.modified);
    releaseHandle(t);
    // A resumed file is checked here, since a failed check downloads it again in its slot.
    if (t.kept > 0) return settle(t, t.modified, t.finishedSize);
    setAside(t);
}

// A run of bytes counts only when it arrived whole, as a 206 of exactly that range.
void Batch::finishRange(Transfer& t, CURLcode result, long code) {
    if (result != CURLE_OK && t.token.stop_requested()) return;
    if (t.state == State::RangeUnsupported || code == 416 || (code == 200 && result == CURLE_OK)) {
        httpLog().info("{}: the server does not answer range {} ({} {})", t.relativePath, t.range,
                       code, t.contentRange);
        rangesRefused_ = true;
        releaseHandle(t);
        moveTo(t, State::Failed);
        return;
    }
    if (t.state == State::RefusedStatus) return fail(t, statusError(t.badStatus));
    if (t.error) return fail(t, *t.error);
    if (result != CURLE_OK) {
        std::string_view reason = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(result);
        return fail(t, core::errorf("{}: {}", t.relativePath, reason));
    }
    if (code != 206) return fail(t, statusError(code));
    if (t.written != t.wanted.length) {
        return fail(t, core::errorf("{}: the reply to range {} ended after {} of {} bytes",
                                    t.relativePath, t.range, t.written, t.wanted.length));
    }
    releaseHandle(t);
    moveTo(t, State::Succeeded);
    requests_[t.index].succeeded = true;
    transfers_[t.index].reset();
}

void Batch::tickIfDue() {
    const auto now = Clock::now();
    if (now < nextTick_) return;
    tick();
    nextTick_ = now + TICK;
}

void Batch::tick() {
    int running = 0;
    const std::uint64_t generation = DownloadRateLimiter().generation();
    for (const auto& t : transfers_) {
        if (!t || !onTheWire(t->state)) continue;
        // A limit changed since the transfer started moves its slow-transfer check with it.
        if (t->easy && t->limitGeneration != generation) {
            t->limitGeneration = generation;
            (void)applySpeedFloor(t->easy.get(), client_, t->chunk, nrWorkers_);
        }
        sendProgress(*t, t->expectedSize());
        ++running;
    }
    repositoryLog().debug("{} requests running", running);
}

// Stops every running transfer, then deletes what the started transfers wrote.
core::Status Batch::cancel() {
    // A file being placed is either in place or not when the placer is done with it.
    settlePlaced(placer_.takeAll());
    for (auto& t : transfers_) {
        if (!t || !holdsSlot(t->state)) continue;
        releaseHandle(*t);
        dropBody(*t);
        (void)t->file.close();
        httpLog().warning("Request for {} canceled", t->relativePath);
        moveTo(*t, State::Cancelled);
    }
    TRY(removeStarted());
    return std::unexpected(core::ErrCancelled());
}

// Waits in curl until a transfer has news, the placer has placed files, or `wait` has passed.
// The placer looks at polling_ after giving its outcomes, the loop at the outcomes after setting
// polling_: one of the two sees the other, so no outcome waits for the whole time.
void Batch::waitForNetworkOrPlacer(std::chrono::milliseconds wait) {
    polling_.store(true);
    if (!placer_.ready()) {
        curl_multi_poll(multi_.get(), nullptr, 0,
                        static_cast<int>(std::max<long long>(1, wait.count())), nullptr);
    }
    polling_.store(false);
}

core::Status Batch::run() {
    curl::globalInit();
    multi_.reset(curl_multi_init());
    if (!multi_) return core::fail("cannot start the downloads");
    CURLM* multi = multi_.get();
    std::stop_callback wake(token_, [multi] { curl_multi_wakeup(multi); });

    nextTick_ = Clock::now() + TICK;
    for (;;) {
        if (token_.stop_requested()) return cancel();

        const std::size_t announced = next_;
        announceWaiting();
        bool changed = next_ != announced;
        for (auto& t : transfers_) {
            if (!client_.resolveAddress) break;  // only address hooks prepare transfers
            if (!t || t->state != State::Preparing) continue;
            std::optional<core::Result<std::string>> address;
            {
                std::lock_guard lock(t->prepared->mutex);
                address.swap(t->prepared->address);
            }
            if (!address) continue;
            changed = true;
            if (*address) {
                start(*t, **address);
            } else {
                fail(*t, address->error());
            }
        }
        if (settlePlaced(placer_.take())) changed = true;
        if (next_ == requests_.size() && active_ == 0 && placing_ == 0) break;

        int running = 0;
        CURLMcode rc = curl_multi_perform(multi, &running);
        if (rc != CURLM_OK) return core::fail("downloading: {}", curl_multi_strerror(rc));
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            void* priv = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
            CURLcode result = msg->data.result;
            finish(*static_cast<Transfer*>(priv), result);
            changed = true;
        }
        if (!finished_.empty()) {
            announceWaiting();
            rc = curl_multi_perform(multi, &running);  // sends their requests
            placeFinished();
            if (rc != CURLM_OK) return core::fail("downloading: {}", curl_multi_strerror(rc));
        }

        auto now = Clock::now();
        if (now >= nextTick_) {
            tick();
            nextTick_ = now + TICK;
        }
        if (changed) continue;
        waitForNetworkOrPlacer(
            std::chrono::duration_cast<std::chrono::milliseconds>(nextTick_ - now));
    }

    httpLog().debug("Finished {} files concurrently...", next_);
    if (rangesRefused_) return {};
    for (const auto& t : transfers_) {
        if (t && (t->state == State::Failed || t->state == State::Kept)) {
            return std::unexpected(*t->error);
        }
    }
    return {};
}

}  // namespace zarn_repository::download
