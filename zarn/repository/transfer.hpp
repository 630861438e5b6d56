#pragma once
// Private to the download engine: one transfer of a batch (a whole file, or one run of bytes of
// one), and the libcurl callbacks that receive its reply.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <curl/curl.h>

#include "common/core/error.hpp"
#include "common/files/files.hpp"
#include "common/files/folder.hpp"
#include "orvane-log/log.hpp"
#include "zarn/repository/block_writer.hpp"
#include "zarn/repository/curl_handles.hpp"
#include "zarn/repository/fetcher.hpp"
#include "zarn/repository/limits.hpp"

namespace zarn_repository {
struct DownloadClient;
}

namespace zarn_repository::download {

// libcurl's receive buffer of a transfer, and so the most bytes one write callback gets.
inline constexpr long BUFFER_SIZE = 256 * 1024;

inline const orvane_log::Logger& httpLog() {
    return orvane_log::get("httpfetcher");
}

// Where a transfer stands. From Preparing until it is Placing or over, it holds one of the
// batch's worker slots.
enum class State {
    Waiting,    // not started yet
    Preparing,  // its address hook runs
    Opening,    // its folder (and any partial file with kept bytes) is being opened
    Requested,  // curl has its request; no byte of the body yet
    Receiving,  // the body is arriving
    // The write callback ended the reply, which curl then reports as finished:
    RefusedStatus,  // the server answered outside 2xx (the code is in badStatus)
    RefusedRange,   // the reply to a range request does not continue the kept bytes
    // A request for a run of bytes was answered with the whole file, another range or 416:
    // the server serves no ranges.
    RangeUnsupported,
    WriteFailed,  // the file could not take the bytes (why is in error)
    OverCap,      // the file would pass its cap (why is in error); its bytes are not kept
    Placing,      // the body arrived whole; it is moved into place once the next requests are out
    Succeeded,    // in place
    Failed,       // why is in error; its temporary file is gone
    Kept,         // failed (why is in error); its partial file stays for the next run
    Cancelled,
};

// Whether a transfer in this state counts against the batch's worker limit.
bool holdsSlot(State state);
// Whether curl has the transfer: its request is out and its reply not yet finished.
bool onTheWire(State state);

// The result of an address hook, handed from its helper thread to the loop.
struct Prepared {
    std::mutex mutex;
    std::optional<core::Result<std::string>> address;
};

class Batch;

struct Transfer {
    std::size_t index = 0;  // of its request
    std::string relativePath;
    std::string requestAddress;
    std::string url;  // the address requested, once known
    std::string destination;
    // The destination's folder, open, and the names of the destination and of the temporary (or
    // partial) file in it. The file is made only once bytes must reach the disk (see
    // Batch::ensureFile): until then `file` is closed and tempPath, the whole path of the file,
    // is empty.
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
    std::optional<core::Error> error;  // why the reply was refused or the transfer failed
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Resuming: the bytes of the partial file this request continues ("Range: bytes=kept-"), the
    // latest reply's Content-Range, and where the reply's body starts in the file.
    std::int64_t kept = 0;
    std::string range;
    std::string contentRange;
    std::int64_t bodyOffset = 0;
    // The speed limit's generation that the transfer's floor was set for, and its receive size.
    std::uint64_t limitGeneration = 0;
    long chunk = BUFFER_SIZE;
    const DownloadClient* client = nullptr;
    // Sends its progress when due while the speed limit holds the transfer inside libcurl, which
    // may then not return to the batch's loop for many receives.
    Batch* batch = nullptr;
    // A request for one run of bytes of a file of `rangeFileSize` bytes: the body goes to
    // `sink`, which is given each piece with its offset in the file, and no file is made.
    const RangeSink* sink = nullptr;
    ByteRange wanted;
    std::int64_t rangeFileSize = 0;
    // A complete body waiting to be moved into place: the reply's Last-Modified and size.
    curl_off_t modified = -1;
    std::int64_t finishedSize = -1;
    // The body was seen to be exactly the expected content (size and hash) before it was placed.
    bool contentChecked = false;

    std::int64_t expectedSize() const {
        curl_off_t length = -1;
        if (easy) curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return length < 0 ? -1 : bodyOffset + static_cast<std::int64_t>(length);
    }
};

// libcurl's header and write callbacks; their user pointer is the Transfer. They move a
// transfer only between the states of a reply on the wire (Requested to OverCap), so they never
// change the batch's count of slots. Returning less than was offered from onWrite ends the reply.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user);

bool isSuccessStatus(long code);

}  // namespace zarn_repository::download
