#pragma once
// Fetchers copy files of a repository into a local folder (in practice the application folder of
// the metadata folder), keeping their repository-relative paths ("1.1/1.0_to_1.1/data/a.bin").

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/core/error.hpp"
#include "common/core/queue.hpp"
#include "common/progress/progress.hpp"
#include "zarn/repository/limits.hpp"

namespace zarn_repository {

// Receives exactly one value from FetchFileAsync: the failure, or success.
using DoneQueue = core::QueuePtr<core::Status>;

// A run of bytes of one file.
struct ByteRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};
// Takes the bytes of ranged fetches as they arrive: `offset` is where `bytes` lie in the file.
// A failure ends the fetch with it.
using RangeSink = std::function<core::Status(std::int64_t offset, std::string_view bytes)>;
// Fetched: every range arrived whole. Unsupported: the repository serves no ranges (a local
// one), or the server answered a range request with the whole file, another range or 416;
// nothing more of such an answer is read, and the caller takes the whole file instead.
enum class RangeOutcome { Fetched, Unsupported };

class Fetcher {
public:
    virtual ~Fetcher() = default;

    // Fetches one file, a batch of one (FetchFiles) that cannot be cancelled; `progress` may be
    // null.
    core::Status FetchFile(const std::string& relativePath, const std::string& absDestinationFolder,
                           const progress::FileQueue& progress);

    // Fetches one file again so that no cache on the way answers from a copy it kept: for a
    // file whose copy did not check out (a signature cached apart from its document, say). By
    // default a plain fetch: a directory has no cache, and every fetch from the content network
    // is signed afresh and so goes to a fresh address.
    virtual core::Status FetchFilePastCaches(const std::string& relativePath,
                                             const std::string& absDestinationFolder) {
        return FetchFile(relativePath, absDestinationFolder, nullptr);
    }

    // Fetches one file on a thread of its own, then puts its result on `done` and closes it.
    // `done` must have room for one value, so the thread never waits for the caller. The fetch is
    // a batch of one, so `run.Cancel` stops it like any other download. The thread keeps a copy
    // of `run`. The caller owns the returned thread and must let it end (destroy or join it)
    // before the fetcher goes.
    [[nodiscard]] std::jthread FetchFileAsync(std::string relativePath,
                                              std::string absDestinationFolder, DoneQueue done,
                                              const progress::RunContext& run);

    // Fetches the files of one repository folder, reporting on `run.Files` and stopped by
    // `run.Cancel`. `basePath` is that folder; every relative path is a full path from the
    // repository root that begins with it.
    virtual core::Status FetchFiles(const std::string& basePath,
                                    const std::vector<std::string>& relativePaths,
                                    const std::string& absDestinationFolder,
                                    const progress::RunContext& run) = 0;

    // Fetches byte ranges of one file of `fileSize` bytes that lies in the repository folder
    // `basePath`, handing their bytes to `sink` (on the calling thread, a range's bytes in
    // order). `token` stops the requests like any download. Repositories that cannot serve
    // ranges answer Unsupported without a request.
    virtual core::Result<RangeOutcome> FetchRanges(
        std::stop_token token, const std::string& basePath, const std::string& relativePath,
        std::int64_t fileSize, const std::vector<ByteRange>& ranges, const RangeSink& sink);

    // The caps on what fetches may write (limits.hpp); without them nothing is capped. Set
    // before the first fetch.
    void SetSizeCaps(std::shared_ptr<SizeCaps> caps) { sizeCaps_ = std::move(caps); }
    // The most bytes the file may have, or -1 for no cap.
    std::int64_t sizeCapFor(const std::string& relativePath) const {
        return sizeCaps_ ? sizeCaps_->capFor(relativePath) : -1;
    }
    // Size and hash a signed manifest gives for the file, when one does.
    std::optional<ExpectedContent> expectedContentFor(const std::string& relativePath) const {
        return sizeCaps_ ? sizeCaps_->contentFor(relativePath) : std::nullopt;
    }
    // The file just placed for `relativePath` was seen to hold the content with this hash.
    void confirmContent(const std::string& relativePath, std::string_view hash) const {
        if (sizeCaps_) sizeCaps_->confirm(relativePath, hash);
    }

    // The caps set with SetSizeCaps, for a fetcher made to stand in for this one.
    const std::shared_ptr<SizeCaps>& sizeCaps() const { return sizeCaps_; }

    // The bytes this fetcher has received (downloaded or copied) since it was made.
    std::int64_t BytesReceived() const { return received_.load(); }
    std::atomic<std::int64_t>& receivedCounter() const { return received_; }

private:
    std::shared_ptr<SizeCaps> sizeCaps_;
    mutable std::atomic<std::int64_t> received_{0};
};

// Where a repository-relative path lands in a destination folder: joined, cleaned and absolute.
// A path that is absolute or climbs out of the folder is refused.
core::Result<std::string> destinationPath(const std::string& absDestinationFolder,
                                          const std::string& relativePath);

// Gives a downloaded metadata file the modes of the installation's files: writable by its owner
// only, readable by the group and by everybody as far as its folder lets them in; on Windows the
// access list inherited from the installation's folder.
core::Status makeWritable(const std::string& filePath);

}  // namespace zarn_repository
