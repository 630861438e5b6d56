#pragma once
// The download engine shared by the network fetchers: one batch of transfers (whole files, or
// runs of bytes of one file) run on one thread through libcurl's multi interface, a fixed number
// at a time, with progress and cancellation.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/progress/progress.hpp"
#include "zarn/repository/limits.hpp"

namespace zarn_repository {

inline constexpr std::string_view DEFAULT_USER_AGENT = "zarn-fetcher/1.0";

// Makes the address of one transfer from its request address just before the transfer starts
// (for instance by signing it). A failure fails that transfer only. Hooks of one batch run on
// helper threads, up to the batch's worker count at once, so a hook must be safe to call
// concurrently; every hook call has ended when fetchFiles returns.
using AddressHook = std::function<core::Result<std::string>(const std::string& requestAddress)>;

// How a batch talks to the server. Proxy settings come from the environment ("http_proxy",
// "https_proxy", "no_proxy"); only http and https are spoken, redirects included (at most 10,
// and never from https to http), and certificates are always checked.
struct DownloadClient {
    std::string userAgent{DEFAULT_USER_AGENT};
    // Without a hook, the request addresses are the files' full addresses.
    AddressHook resolveAddress;
    // The most bytes a file may have (-1: no cap), by its relative path. A transfer that passes
    // it (kept bytes of an earlier run included) stops at once and its partial file is removed.
    std::function<std::int64_t(const std::string& relativePath)> sizeCap;
    // Size and hash that a signed manifest gives for a file, by its relative path. Transfers of
    // such files are resumable (see fetchFiles); without an answer a file is always downloaded
    // whole.
    std::function<std::optional<ExpectedContent>(const std::string& relativePath)> expectedContent;
    // Told, from any of the batch's threads, when a file of expected content was placed and its
    // bytes were seen to be exactly that content (size and hash) as they were written: a file
    // that arrived whole in memory, or one finished from kept bytes and checked.
    std::function<void(const std::string& relativePath, std::string_view hash)> contentConfirmed;
    // A transfer whose average speed stays under this floor for `slowSeconds` fails; 0 keeps
    // only the check for a transfer that moves nothing for two minutes. While the process-wide
    // speed limit (rate_limit.hpp) leaves a transfer less than a safe margin above the floor, the
    // transfer keeps only a check for moving nothing at all, over a window long enough for the
    // limit's turns: the user's own limit never fails a download.
    std::int64_t minBytesPerSecond = 0;
    int slowSeconds = 0;
    // Every byte received is added here, when given (the bytes a run downloaded).
    std::atomic<std::int64_t>* received = nullptr;
    // A PEM file of certificate authorities to trust instead of the system's; empty: the
    // system's.
    std::string caFile;
};

class Fetcher;
// A client that carries the fetcher's size caps and the process-wide speed floor.
DownloadClient limitedClient(const Fetcher& fetcher, DownloadClient client = {});

// Downloads fileUrls[i] to relativePaths[i] inside absDestinationFolder, at most nrWorkers at
// once, started in list order. Every 500 ms each running transfer reports its progress on
// `run.Files`; each finished transfer reports once more. A destination changes only once the server
// answered 2xx and the body is complete, so a failed transfer leaves it as it was: a body that
// arrived whole in memory, for a destination where nothing stands yet, is written to a file
// created there exclusively (and removed again should writing fail); any other body goes into a
// temporary file beside the destination, renamed into place at the end. Failures of single
// transfers do not stop the others; the first one (in list order) is returned once the batch has
// ended. When `run.Cancel` fires, the running transfers stop, the files of every transfer started
// so far are deleted and ErrCancelled() is returned (or a CleanupError when a file cannot be
// deleted).
// `client` may be null for the default client.
//
// Resumable files (the client's expectedContent knows them) are written into a partial file
// named after their size and hash (resume.hpp), locked while it is written. A failed transfer
// keeps it; the next batch asks for the rest with "Range: bytes=N-" and appends a 206 reply
// whose Content-Range continues the kept bytes, starts over on a 200, and discards the kept
// bytes on a 416 or any other Content-Range. A file finished from kept bytes is checked against
// its size and hash before it is moved into place; one that fails is downloaded once more from
// the start.
core::Status fetchFiles(const std::vector<std::string>& fileUrls,
                        const std::vector<std::string>& relativePaths,
                        const std::string& absDestinationFolder, int nrWorkers,
                        const DownloadClient* client, const progress::RunContext& run);

struct ByteRange;
enum class RangeOutcome;
// Fetches byte ranges of the file at `address` (a request address when the client has an address
// hook, which is then asked once per request), at most nrWorkers requests at once, and hands
// their bytes to `sink` on this thread. The requests are transfers of a batch like fetchFiles',
// so they pass the same speed limit and floor and count in the client's `received`; a file
// larger than its size cap is refused before any request. A reply counts only as a 206 whose
// Content-Range is exactly the range asked for, of a file of `fileSize` bytes, with exactly that
// many bytes; a 200, another Content-Range or a 416 ends that reply at its first bytes and gives
// Unsupported. Other failures (statuses, transfers, the sink's) are errors; `token` ends it with
// ErrCancelled().
core::Result<RangeOutcome> fetchRanges(
    std::stop_token token, const std::string& address, const std::string& relativePath,
    std::int64_t fileSize, const std::vector<ByteRange>& ranges,
    const std::function<core::Status(std::int64_t offset, std::string_view bytes)>& sink,
    int nrWorkers, const DownloadClient& client);

// Whether a file name is that of a partial file, which a cut-off resumable transfer keeps beside
// its destination for the next run.
bool IsPartialFileName(std::string_view name);

// Removes everything below `folder` but partial files and the folders that hold them; true when
// `folder` is left empty (or is not there).
core::Result<bool> KeepOnlyPartialFiles(const std::filesystem::path& folder);

// The standard reason phrase of an HTTP status code; empty for an unknown code.
std::string_view statusText(int code);

}  // namespace zarn_repository
