#pragma once
// Private to the download engine: one batch of fetchFiles (or of fetchRanges), its transfers run
// through one libcurl multi handle on the calling thread. download_loop.cpp drives the transfers;
// file_placement.cpp makes, keeps, places and removes their files.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/core/error.hpp"
#include "common/files/files.hpp"
#include "common/files/folder.hpp"
#include "common/progress/progress.hpp"
#include "zarn/repository/block_writer.hpp"
#include "zarn/repository/curl_handles.hpp"
#include "zarn/repository/download_placer.hpp"
#include "zarn/repository/transfer.hpp"

namespace zarn_repository {
struct DownloadClient;
}

namespace zarn_repository::download {

// What add() checked of a file: the batch makes its Transfer only when the file's turn comes,
// and drops it again once the file is in place, so that a batch of many files holds few.
struct Request {
    std::string address;
    std::string relativePath;
    std::string destination;  // empty for a run of bytes, which has no file of its own
    bool succeeded = false;   // in place; a cancellation deletes the destination
    // A run of bytes of the file, given to `sink` (addRange).
    const RangeSink* sink = nullptr;
    ByteRange range;
    std::int64_t fileSize = 0;
};

class Batch {
public:
    // `files`: how many files the batch will hold.
    Batch(std::stop_token token, const std::string& folder, const progress::FileQueue& progress,
          int nrWorkers, const DownloadClient& client, std::size_t files);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    core::Status add(const std::string& url, const std::string& relativePath);
    // A request for one run of bytes of the file of `fileSize` bytes at `url`, whose bytes go to
    // `sink` on the loop's thread as they arrive. The sink must outlive the batch.
    core::Status addRange(const std::string& url, const std::string& relativePath,
                          std::int64_t fileSize, ByteRange range, const RangeSink& sink);
    core::Status run();
    // After run(): whether the server answered a request for a run of bytes with the whole
    // file, another range or 416.
    bool rangesRefused() const { return rangesRefused_; }

    // Ticks when the next tick is due; a transfer held by the speed limit calls it while curl
    // does not return to the loop.
    void tickIfDue();

    // Makes the transfer's temporary (or partial) file when it has none yet: the write callback
    // calls it before the first full block goes to the writer, the placer before it writes a body
    // that arrived whole. Safe on either thread: it leaves the batch's own tables alone.
    core::Status ensureFile(Transfer& t);

private:
    using Clock = std::chrono::steady_clock;

    // The multi-handle loop (download_loop.cpp).
    Transfer& makeTransfer(std::size_t index);
    void moveTo(Transfer& t, State next);
    void announce(Transfer& t);
    void announceWaiting();
    curl::Easy takeHandle();
    void releaseHandle(Transfer& t);
    void start(Transfer& t, const std::string& url);
    void launch(Transfer& t);
    core::Status configure(Transfer& t, const std::string& url);
    void finish(Transfer& t, CURLcode result);
    void finishRange(Transfer& t, CURLcode result, long code);
    void restart(Transfer& t, std::string_view reason);
    void tick();
    core::Status cancel();
    void sendProgress(const Transfer& t, std::int64_t size);

    // The transfers' files (file_placement.cpp).
    core::Result<std::shared_ptr<const files::Folder>> parentFolder(const std::string& folder);
    core::Status createFile(Transfer& t);
    core::Status prepareFiles(Transfer& t);
    core::Status preparePartial(Transfer& t);
    core::Status writeRest(Transfer& t);
    void dropBody(Transfer& t);
    void setAside(Transfer& t);
    void placeFinished();
    bool settlePlaced(std::vector<Placer::Outcome> outcomes);
    void waitForNetworkOrPlacer(std::chrono::milliseconds wait);
    void settle(Transfer& t, curl_off_t modified, std::int64_t size);
    core::Status place(Transfer& t);
    core::Result<bool> writeDestination(Transfer& t);
    void confirmChecked(const Transfer& t);
    void succeed(Transfer& t, std::int64_t size);
    void fail(Transfer& t, core::Error err);
    core::Status removeStarted();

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
    int active_ = 0;      // transfers holding a slot
    // Complete files whose disk work waits until the requests of the next files are out.
    std::vector<Transfer*> finished_;
    int placing_ = 0;  // handed to the placer, outcome not yet settled
    bool rangesRefused_ = false;
    // True while the loop waits in curl: a placer with news must wake it then.
    std::atomic<bool> polling_{false};
    Placer placer_;  // goes first: its thread places files of the transfers with the writer
};

}  // namespace zarn_repository::download
