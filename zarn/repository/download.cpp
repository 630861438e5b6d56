#include "zarn/repository/download.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "common/files/files.hpp"
#include "common/files/folder.hpp"
#include "common/files/own_files.hpp"
#include "common/integrity/hash.hpp"
#include "orvane-log/log.hpp"
#include "zarn/repository/block_writer.hpp"
#include "zarn/repository/curl_handles.hpp"
#include "zarn/repository/fetcher.hpp"
#include "zarn/repository/rate_limit.hpp"
#include "zarn/repository/resume.hpp"

namespace zarn_repository {

// libcurl allocates each transfer's receive buffer (BUFFER_SIZE) when the transfer starts and
// frees it when the transfer ends. glibc's allocator, left to itself, soon hands such memory back
// to the system whenever it lies free at the top of the heap, so that in a batch of thousands of
// small files every file cost two brk calls and the page faults of fresh memory: about a fifth of
// the batch's time. Fixed thresholds keep freed buffers in the heap for the next transfer: blocks
// under MMAP_THRESHOLD come from the heap, and it shrinks only once TRIM_THRESHOLD lies free.
#ifdef __GLIBC__
constexpr int MMAP_THRESHOLD = 4 * 1024 * 1024;
constexpr int TRIM_THRESHOLD = 32 * 1024 * 1024;
#endif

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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto TICK = std::chrono::milliseconds(500);
constexpr long BUFFER_SIZE = 256 * 1024;

const orvane_log::Logger& httpLog() {
    return orvane_log::get("httpfetcher");
}
const orvane_log::Logger& repositoryLog() {
    return orvane_log::get("repository");
}

// Waiting: not started yet. Preparing: its address hook runs. Running: curl moves its bytes.
// Placing: the body arrived whole; the file is moved into place once the next requests are out.
enum class State { Waiting, Preparing, Running, Placing, Succeeded, Failed, Cancelled };

// The result of an address hook, handed from its helper thread to the loop.
struct Prepared {
    std::mutex mutex;
    std::optional<core::Result<std::string>> address;
};

// What add() checked of a file: the batch makes its Transfer only when the file's turn comes,
// and drops it again once the file is in place, so that a batch of many files holds few.
struct Request {
    std::string address;
    std::string relativePath;
    std::string destination;
    bool succeeded = false;  // in place; a cancellation deletes the destination
};

struct Transfer {
    std::size_t index = 0;  // of its request
    std::string relativePath;
    std::string requestAddress;
    std::string url;  // the address requested, once known
    std::string destination;
    // The destination's folder, open, and the names of the destination and of the temporary (or
    // partial) file in it; tempPath is the whole path of the latter.
    std::shared_ptr<const files::Folder> folder;
    std::string name;
    std::string tempName;
    std::string tempPath;
    // Resumable files only: what the signed manifest gives, and the partial file named after it.
    std::optional<ExpectedContent> content;
    std::string partialPath;
    State state = State::Waiting;
    std::shared_ptr<Prepared> prepared;
    std::future<void> hookTask;  // waited for by its destructor
    curl::Easy easy;
    files::File file;
    BlockWriter* writer = nullptr;
    WriteTarget target;  // the file as the writer sees it
    Block block;         // received bytes not yet handed to the writer
    std::stop_token token;
    std::int64_t written = 0;  // bytes in the file, kept ones included
    std::int64_t cap = -1;     // the most bytes the file may have; -1: no cap
    long badStatus = 0;
    std::optional<core::Error> writeFailure;
    std::optional<core::Error> failure;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Resuming: the bytes of the partial file this request continues ("Range: bytes=kept-"), the
    // latest reply's Content-Range, where the reply's body starts in the file, whether the body
    // has begun, and whether the reply did not continue the kept bytes.
    std::int64_t kept = 0;
    std::string range;
    std::string contentRange;
    std::int64_t bodyOffset = 0;
    bool bodyStarted = false;
    bool rangeRefused = false;
    bool overCap = false;
    bool partialKept = false;  // failed; its partial file stays for the next run
    bool holdsSlot = false;    // counts against the batch's worker limit
    // The speed limit's generation that the transfer's floor was set for, and its receive size.
    std::uint64_t limitGeneration = 0;
    long chunk = BUFFER_SIZE;
    const DownloadClient* client = nullptr;
    // Sends the batch's progress when it is due; called while the speed limit holds a transfer
    // inside libcurl, which may then not return to the batch's loop for many receives.
    void (*progressDue)(void* batch) = nullptr;
    void* batch = nullptr;
    // A complete body waiting to be moved into place: the reply's Last-Modified and size.
    curl_off_t modified = -1;
    std::int64_t finishedSize = -1;

    std::int64_t expectedSize() const {
        curl_off_t length = -1;
        if (easy) curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return length < 0 ? -1 : bodyOffset + static_cast<std::int64_t>(length);
    }
};

bool isHttps(std::string_view url) {
    constexpr std::string_view scheme = "https:";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

bool isSuccessStatus(long code) {
    return code >= 200 && code <= 299;
}

using curl::statusError;

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    curl::trackContentRange(std::string_view(data, n), t->contentRange);
    return n;
}

// The first body bytes of a reply to a range request decide what becomes of the kept bytes: a
// 206 that continues them is appended, a 200 (a server that ignores ranges) replaces them, and
// anything else is refused, which ends the reply and starts the file over.
bool acceptBody(Transfer& t, long code) {
    if (code == 206 && continuesAt(t.contentRange, t.kept, t.content->size)) {
        t.bodyOffset = t.kept;
        return true;
    }
    if (code != 200) {
        t.rangeRefused = true;
        return false;
    }
    httpLog().info("{}: the server sends the whole file, not the rest from byte {}", t.relativePath,
                   t.kept);
    if (auto emptied = truncateToStart(t.file); !emptied) {
        t.writeFailure = emptied.error();
        return false;
    }
    t.kept = 0;
    t.written = 0;
    return true;
}

// Writes the body into the temporary file. Returning less than was offered makes curl end the
// transfer: the token has fired, the server answered outside 2xx, or the disk refused the data.
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->token.stop_requested()) return 0;
    long code = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (!isSuccessStatus(code)) {
        t->badStatus = code;
        return 0;
    }
    if (!t->bodyStarted) {
        t->bodyStarted = true;
        if (t->kept > 0 && !acceptBody(*t, code)) return 0;
    }
    // Kept bytes count: a resumed file may not grow past its cap either.
    if (t->cap >= 0 && t->written + static_cast<std::int64_t>(n) > t->cap) {
        t->writeFailure = core::errorf("{}: larger than {} bytes, the most this file may have",
                                       t->relativePath, t->cap);
        t->overCap = true;
        return 0;
    }
    if (auto failure = t->writer->failure(t->target)) {
        t->writeFailure = std::move(*failure);
        return 0;
    }
    // Under a speed limit the bytes wait here for their turn; a cancellation ends the wait.
    if (!DownloadRateLimiter().take(static_cast<std::int64_t>(n), t->token)) return 0;
    if (t->progressDue != nullptr) t->progressDue(t->batch);
    if (t->client->received != nullptr) *t->client->received += static_cast<std::int64_t>(n);
    for (std::size_t done = 0; done < n;) {
        if (!t->block.data) t->block = t->writer->take();
        std::size_t part = std::min(n - done, BLOCK_SIZE - t->block.size);
        std::memcpy(t->block.data.get() + t->block.size, data + done, part);
        t->block.size += part;
        done += part;
        if (t->block.full()) t->writer->submit(t->target, std::exchange(t->block, Block{}));
    }
    t->written += static_cast<std::int64_t>(n);
    return n;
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

// A hidden name for a file beside the destination named `name`, unique within the process.
std::string temporaryNameFor(std::string_view name) {
    static std::atomic<std::uint64_t> counter{0};
    static const pid_t pid = ::getpid();
    return fmt::format(".{}.{}-{}.part", name, pid, counter.fetch_add(1));
}

// The parent folder of a destination path and the destination's name in it.
std::pair<std::string, std::string> splitDestination(const std::string& destination) {
    const fs::path path(destination);
    return {path.parent_path().string(), path.filename().string()};
}

class Batch {
public:
    // `files`: how many files the batch will hold.
    Batch(std::stop_token token, const std::string& folder, const progress::FileQueue& progress,
          int nrWorkers, const DownloadClient& client, std::size_t files)
        : token_(std::move(token)),
          folder_(folder),
          progress_(progress),
          nrWorkers_(std::max(1, nrWorkers)),
          client_(client),
          writer_(writerLanes(nrWorkers_), 2 * static_cast<std::size_t>(nrWorkers_)) {
        requests_.reserve(files);
        transfers_.reserve(files);
    }

    ~Batch() {
        // Every easy handle leaves the multi handle before either is cleaned up.
        for (auto& t : transfers_) {
            if (t && t->easy && multi_) curl_multi_remove_handle(multi_.get(), t->easy.get());
        }
    }

    core::Status add(const std::string& url, const std::string& relativePath) {
        auto destination = destinationPath(folder_, relativePath);
        if (!destination) return std::unexpected(destination.error());
        if (!client_.resolveAddress) {
            curl::Url parsed(curl_url());
            if (!parsed) return core::fail("out of memory");
            CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
            if (rc != CURLUE_OK) {
                return core::fail("parse \"{}\": {}", url, curl_url_strerror(rc));
            }
        }
        requests_.push_back(Request{url, relativePath, std::move(*destination)});
        transfers_.emplace_back();
        return {};
    }

    core::Status run();

private:
    // The loop thread receives. With cores to spare, threads besides it write the full blocks;
    // on two cores the loop writes them itself, which measured as fast (with the server on the
    // same machine) and costs no thread.
    static std::size_t writerLanes(int nrWorkers) {
        unsigned cores = std::thread::hardware_concurrency();
        if (cores <= 2) return 0;
        return std::min<std::size_t>(cores - 1, static_cast<std::size_t>(nrWorkers));
    }
    Transfer& makeTransfer(std::size_t index);
    void announce(Transfer& t);
    void announceWaiting();
    void takeSlot(Transfer& t);
    void leaveSlot(Transfer& t);
    void setAside(Transfer& t);
    void placeFinished();
    core::Status place(Transfer& t);
    void succeed(Transfer& t, std::int64_t size);
    curl::Easy takeHandle();
    void releaseHandle(Transfer& t);
    core::Result<std::shared_ptr<const files::Folder>> parentFolder(const std::string& folder);
    core::Result<files::File> openBeside(Transfer& t, const std::string& name, int flags);
    core::Status openPartial(Transfer& t);
    core::Status writeRest(Transfer& t);
    void dropBody(Transfer& t);
    void start(Transfer& t, const std::string& url);
    void launch(Transfer& t);
    core::Status configure(Transfer& t, const std::string& url);
    void finish(Transfer& t, CURLcode result);
    void settle(Transfer& t, curl_off_t modified, std::int64_t size);
    void restart(Transfer& t, std::string_view reason);
    void fail(Transfer& t, core::Error err);
    void tick();
    // Ticks when the next tick is due.
    void tickIfDue();
    core::Status cancel();
    void sendProgress(const Transfer& t, std::int64_t size) {
        if (progress_) progress_->send(progress::FileProgress{t.relativePath, size, t.written});
    }

    std::stop_token token_;
    std::string folder_;
    const progress::FileQueue& progress_;
    int nrWorkers_;
    const DownloadClient& client_;
    curl::Multi multi_;
    // Finished transfers leave their handles here for the next ones: a new handle would cost its
    // set-up and a receive buffer of its own for every file.
    std::vector<curl::Easy> idleHandles_;
    // Parent folders this batch has made, kept open so that files are created and renamed in
    // them by name. At most MAX_OPEN_FOLDERS stay open: a batch may span many folders, and a
    // transfer holds on to its own folder anyway.
    static constexpr std::size_t MAX_OPEN_FOLDERS = 64;
    std::unordered_map<std::string, std::shared_ptr<const files::Folder>> folders_;
    // The names of possible partial files by folder, listed once per batch.
    std::unordered_map<std::string, std::vector<std::string>> partialNames_;
    std::vector<Request> requests_;
    // By request: made when the file's turn comes, dropped once the file is in place.
    std::vector<std::unique_ptr<Transfer>> transfers_;
    std::size_t next_ = 0;  // the first transfer not announced yet
    Clock::time_point nextTick_{};
    BlockWriter writer_;  // goes before the transfers: its lanes may refer to their files
    int active_ = 0;
    // Complete files whose disk work waits until the requests of the next files are out.
    std::vector<Transfer*> finished_;
};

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

// Many files share few folders; each folder is made and opened once per batch. Should one
// disappear meanwhile, opening a file in it fails and openBeside() makes the folder again.
core::Result<std::shared_ptr<const files::Folder>> Batch::parentFolder(const std::string& folder) {
    if (auto known = folders_.find(folder); known != folders_.end()) return known->second;
    // The destination folder may be one that others can write into: a link planted on the way
    // must not lead the downloads elsewhere.
    if (auto made = files::MkdirOwn(folder_, folder, 0755); !made)
        return std::unexpected(made.error());
    auto opened = files::Folder::Open(folder);
    if (!opened) return std::unexpected(opened.error());
    if (folders_.size() >= MAX_OPEN_FOLDERS) folders_.clear();
    auto shared = std::make_shared<const files::Folder>(std::move(*opened));
    folders_.emplace(folder, shared);
    return shared;
}

// Waits for the blocks still with the writer, then writes what is left of the body.
core::Status Batch::writeRest(Transfer& t) {
    auto drained = writer_.drain(t.target);
    Block rest = std::exchange(t.block, Block{});
    core::Status written = drained;
    if (written && rest.size > 0) written = t.file.writeAll(rest.data.get(), rest.size);
    writer_.giveBack(std::move(rest));
    return written;
}

// Gives up the body of a transfer that failed or was cancelled; its file is no longer written.
void Batch::dropBody(Transfer& t) {
    writer_.discard(t.target);
    (void)writer_.drain(t.target);
    writer_.giveBack(std::exchange(t.block, Block{}));
}

void Batch::takeSlot(Transfer& t) {
    if (t.holdsSlot) return;
    t.holdsSlot = true;
    ++active_;
}

void Batch::leaveSlot(Transfer& t) {
    if (!t.holdsSlot) return;
    t.holdsSlot = false;
    --active_;
}

Transfer& Batch::makeTransfer(std::size_t index) {
    const Request& request = requests_[index];
    auto t = std::make_unique<Transfer>();
    t->index = index;
    t->relativePath = request.relativePath;
    t->requestAddress = request.address;
    t->destination = request.destination;
    t->token = token_;
    if (client_.sizeCap) t->cap = client_.sizeCap(t->relativePath);
    if (client_.expectedContent) t->content = client_.expectedContent(t->relativePath);
    if (t->content) {
        t->partialPath = partialPathFor(t->destination, *t->content);
        if (t->partialPath.empty()) t->content.reset();  // no hash to name it after
    }
    t->writer = &writer_;
    t->client = &client_;
    t->batch = this;
    t->progressDue = [](void* batch) { static_cast<Batch*>(batch)->tickIfDue(); };
    t->target.file = &t->file;
    t->target.lane = index;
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
    takeSlot(t);
    httpLog().debug("Downloading: {}", t.relativePath);
    if (!client_.resolveAddress) {
        start(t, t.requestAddress);
        return;
    }
    t.state = State::Preparing;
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

// Opens a file beside the destination, making its folder again should it have disappeared.
core::Result<files::File> Batch::openBeside(Transfer& t, const std::string& name, int flags) {
    auto file = t.folder->openFile(name, flags, 0666);
    if (!file && files::isNotExist(file.error())) {
        const std::string folder = t.folder->path().string();
        folders_.erase(folder);
        auto reopened = parentFolder(folder);
        if (!reopened) return std::unexpected(reopened.error());
        t.folder = std::move(*reopened);
        file = t.folder->openFile(name, flags, 0666);
    }
    return file;
}

// Opens and locks the partial file, removes partial files of content replaced since, and takes
// the kept bytes: all of them, or none when there are more than the file may have.
core::Status Batch::openPartial(Transfer& t) {
    t.tempName = fs::path(t.partialPath).filename().string();
    auto file = openBeside(t, t.tempName, O_RDWR | O_CREAT);
    if (!file) return std::unexpected(file.error());
    auto locked = tryLockExclusive(*file);
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) {
        return core::fail("{}: another download of this file is running (its partial file {})",
                          t.relativePath, t.partialPath);
    }
    t.file = std::move(*file);
    t.tempPath = t.partialPath;

    const std::string folder = t.folder->path().string();
    auto listed = partialNames_.find(folder);
    if (listed == partialNames_.end()) {
        listed = partialNames_.emplace(folder, partialNamesIn(folder)).first;
    }
    removeStalePartials(folder, listed->second, t.name, t.tempName);

    auto kept = seekToEnd(t.file);
    if (!kept) return std::unexpected(kept.error());
    if (*kept > t.content->size) {
        if (auto emptied = truncateToStart(t.file); !emptied) return emptied;
        *kept = 0;
    }
    t.kept = t.written = *kept;
    if (t.kept > 0) {
        httpLog().info("Resuming {} from byte {} of {}", t.relativePath, t.kept, t.content->size);
    }
    return {};
}

// Creates the parent folders and the temporary (or partial) file, then hands the transfer to
// curl. A partial file that already holds every byte needs no request, only the check.
void Batch::start(Transfer& t, const std::string& url) {
    t.state = State::Running;
    t.url = url;
    auto [folder, name] = splitDestination(t.destination);
    auto parent = parentFolder(folder);
    if (!parent) return fail(t, parent.error());
    t.folder = std::move(*parent);
    t.name = std::move(name);
    if (t.content) {
        if (auto opened = openPartial(t); !opened) return fail(t, opened.error());
        if (t.kept > 0 && t.kept == t.content->size) return settle(t, -1, t.kept);
    } else {
        t.tempName = temporaryNameFor(t.name);
        t.tempPath = (t.folder->path() / t.tempName).string();
        auto file = openBeside(t, t.tempName, O_WRONLY | O_CREAT | O_TRUNC);
        if (!file) return fail(t, file.error());
        t.file = std::move(*file);
    }
    launch(t);
}

// Sends the request: for the bytes after the kept ones, or for the whole file.
void Batch::launch(Transfer& t) {
    t.range = t.kept > 0 ? fmt::format("{}-", t.kept) : std::string();
    t.contentRange.clear();
    t.bodyOffset = 0;
    t.bodyStarted = false;
    t.rangeRefused = false;
    t.badStatus = 0;
    t.writeFailure.reset();
    t.errorBuffer[0] = '\0';
    takeSlot(t);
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

// A failed transfer of a resumable file keeps what it received for the next run, unless the
// file grew past its cap; any other transfer's temporary file goes.
void Batch::fail(Transfer& t, core::Error err) {
    releaseHandle(t);
    const bool keep = t.content && !t.tempPath.empty() && !t.overCap;
    if (keep) {
        (void)writeRest(t);
    } else {
        dropBody(t);
    }
    (void)t.file.close();
    if (keep && t.written > 0) {
        t.partialKept = true;
        httpLog().info("Kept {} bytes of {} in {} for the next run", t.written, t.relativePath,
                       t.tempPath);
    } else if (!t.tempPath.empty()) {
        (void)files::Remove(t.tempPath);
    }
    httpLog().warning("Error in response: {}", err.message());
    t.failure = std::move(err);
    t.state = State::Failed;
    leaveSlot(t);
}

// The temporary file becomes the destination only after a 2xx answer and a complete body. A
// reply that does not continue the kept bytes starts the file over.
void Batch::finish(Transfer& t, CURLcode result) {
    long code = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (result != CURLE_OK) {
        if (t.token.stop_requested()) return;  // the cancellation clean-up takes over
        if (t.rangeRefused) {
            return restart(t, fmt::format("the reply ({} {}) does not continue the kept bytes",
                                          code, t.contentRange));
        }
        if (t.kept > 0 && t.badStatus == 416) return restart(t, "the server refuses the range");
        if (t.badStatus != 0) return fail(t, statusError(t.badStatus));
        if (t.writeFailure) return fail(t, *t.writeFailure);
        std::string_view reason = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(result);
        return fail(t, core::errorf("{}: {}", t.relativePath, reason));
    }
    if (t.kept > 0 && code == 416) return restart(t, "the server refuses the range");
    if (!isSuccessStatus(code)) return fail(t, statusError(code));
    if (t.kept > 0 && !t.bodyStarted)
        return restart(t, "the reply holds none of the missing bytes");
    t.finishedSize = t.expectedSize();
    curl_easy_getinfo(t.easy.get(), CURLINFO_FILETIME_T, &t.modified);
    releaseHandle(t);
    // A resumed file is checked here, since a failed check downloads it again in its slot.
    if (t.kept > 0) return settle(t, t.modified, t.finishedSize);
    setAside(t);
}

// Sets a complete file aside until the requests of the next files have gone out; its slot goes
// to the next file at once.
void Batch::setAside(Transfer& t) {
    leaveSlot(t);
    t.state = State::Placing;
    finished_.push_back(&t);
}

// Moves the files set aside into place. The server meanwhile works on the requests that took
// their slots, so the disk work of a file and the round trip of the next overlap instead of
// adding up.
void Batch::placeFinished() {
    for (Transfer* t : std::exchange(finished_, {})) {
        if (auto placed = place(*t); !placed) {
            fail(*t, placed.error());
        } else {
            succeed(*t, t->finishedSize);
        }
    }
}

// Moves a complete file into place, right here. One finished from kept bytes is first checked
// against the signed manifest: bytes kept from an earlier run may have been damaged since.
void Batch::settle(Transfer& t, curl_off_t modified, std::int64_t size) {
    if (t.kept > 0) {
        if (auto written = writeRest(t); !written) return fail(t, written.error());
        auto checked = integrity::CheckFile(t.tempPath, t.content->hash, t.content->hashAlgorithm,
                                            t.content->size);
        if (!checked) {
            return restart(t, fmt::format("the resumed file does not match the signed manifest "
                                          "({})",
                                          checked.error().message()));
        }
    }
    t.modified = modified;
    if (auto placed = place(t); !placed) return fail(t, placed.error());
    succeed(t, size);
}

// Writes what is left of a complete body, stamps it and moves its file into place. The time goes
// on through the open file once every byte is written, before the rename: no second walk of the
// path, and a failure leaves the destination as it was.
core::Status Batch::place(Transfer& t) {
    if (auto written = writeRest(t); !written) return written;
    if (t.modified >= 0) {
        auto when = std::chrono::system_clock::time_point(std::chrono::seconds(t.modified));
        if (auto stamped = t.file.setTimes(when, when); !stamped) return stamped;
    }
    // A partial file is closed, and so unlocked, only once it has its final name.
    const bool locked = t.content.has_value();
    if (!locked) {
        if (auto closed = t.file.close(); !closed) return closed;
    }
    if (auto renamed = t.folder->rename(t.tempName, t.name); !renamed) return renamed;
    if (locked) {
        if (auto closed = t.file.close(); !closed) {
            (void)files::Remove(t.destination);
            t.tempPath.clear();
            return closed;
        }
    }
    return {};
}

// Marks the file done and drops its transfer: nothing may use `t` afterwards.
void Batch::succeed(Transfer& t, std::int64_t size) {
    t.state = State::Succeeded;
    leaveSlot(t);
    httpLog().debug("Downloaded: {}", t.relativePath);
    // Without a Content-Length the size is known only now; the record still marks the file done.
    sendProgress(t, size < 0 ? t.written : size);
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
        if (!t || t->state != State::Running) continue;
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

// Stops every running transfer, then deletes what the started transfers wrote: the temporary
// files of those that were running, the partial files that failed ones kept and the destinations
// of those that had finished. Transfers that never started are left alone.
core::Status Batch::cancel() {
    for (auto& t : transfers_) {
        if (!t || (t->state != State::Running && t->state != State::Preparing)) continue;
        releaseHandle(*t);
        dropBody(*t);
        (void)t->file.close();
        httpLog().warning("Request for {} canceled", t->relativePath);
        t->state = State::Cancelled;
    }
    for (std::size_t i = 0; i < requests_.size(); ++i) {
        const Transfer* t = transfers_[i].get();
        std::string path;
        if (requests_[i].succeeded) {
            path = requests_[i].destination;
        } else if (t && (t->state == State::Cancelled || t->partialKept) && !t->tempPath.empty()) {
            path = t->tempPath;
        } else {
            continue;
        }
        auto removed = files::Remove(path);
        if (!removed && !files::isNotExist(removed.error())) {
            httpLog().warning("Failed to delete {} while cancelling: {}", path,
                              removed.error().message());
            return std::unexpected(
                core::CleanupError(core::errorf("error deleting partially downloaded file ({}): {}",
                                                path, removed.error().message())));
        }
        httpLog().debug("Removed {}", path);
    }
    return std::unexpected(core::ErrCancelled());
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
        if (next_ == requests_.size() && active_ == 0) break;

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
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick_ - now);
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())),
                        nullptr);
    }

    httpLog().debug("Finished {} files concurrently...", next_);
    for (const auto& t : transfers_) {
        if (t && t->failure) return std::unexpected(*t->failure);
    }
    return {};
}

}  // namespace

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

core::Status fetchFiles(const std::vector<std::string>& fileUrls,
                        const std::vector<std::string>& relativePaths,
                        const std::string& absDestinationFolder, int nrWorkers,
                        const DownloadClient* client, const progress::RunContext& run) {
    httpLog().debug("Downloading {} files concurrently...", relativePaths.size());
    if (fileUrls.size() != relativePaths.size()) {
        return core::fail("{} addresses given for {} files", fileUrls.size(), relativePaths.size());
    }
    static const DownloadClient defaultClient;
    Batch batch(run.Cancel, absDestinationFolder, run.Files, nrWorkers,
                client ? *client : defaultClient, fileUrls.size());
    for (std::size_t i = 0; i < fileUrls.size(); ++i) {
        if (auto added = batch.add(fileUrls[i], relativePaths[i]); !added) return added;
    }
    if (relativePaths.empty()) {
        httpLog().debug("Finished 0 files concurrently...");
        return {};
    }
    return batch.run();
}

}  // namespace zarn_repository
