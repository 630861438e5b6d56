/*
 * Holds what fetchers have in common: single-file fetches expressed as batches of one, the default
 * answer for ranged fetches, the wiring of a download client to a fetcher's limits, and the
 * mapping of repository paths to local ones. Both single-file forms end in the virtual FetchFiles,
 * so a derived fetcher supplies only that.
 */
#include "zarn/repository/fetcher.hpp"

#include <thread>

#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "zarn/repository/download.hpp"

namespace zarn_repository {

core::Status Fetcher::FetchFile(const std::string& relativePath,
                                const std::string& absDestinationFolder,
                                const progress::FileQueue& progress) {
    // The file's own path serves as basePath, which keeps the rule that each relative path begins
    // with it.
    return FetchFiles(relativePath, {relativePath}, absDestinationFolder, {.Files = progress});
}

std::jthread Fetcher::FetchFileAsync(std::string relativePath, std::string absDestinationFolder,
                                     DoneQueue done, const progress::RunContext& run) {
    // Strings, queue and run are held by the closure, but the fetcher only through this.
    return std::jthread([this, relativePath = std::move(relativePath),
                         absDestinationFolder = std::move(absDestinationFolder),
                         done = std::move(done), run] {
        core::Status result = FetchFiles(relativePath, {relativePath}, absDestinationFolder, run);
        done->send(std::move(result));
        done->close();
    });
}

core::Result<RangeOutcome> Fetcher::FetchRanges(std::stop_token /*token*/,
                                                const std::string& /*basePath*/,
                                                const std::string& /*relativePath*/,
                                                std::int64_t /*fileSize*/,
                                                const std::vector<ByteRange>& /*ranges*/,
                                                const RangeSink& /*sink*/) {
    // A successful result rather than an error, so the caller can fall back to the whole file.
    return RangeOutcome::Unsupported;
}

// The callbacks and the counter pointer refer to the fetcher itself, so it must outlive the
// returned client. Settings are read once here; later changes do not reach this client.
DownloadClient limitedClient(const Fetcher& fetcher, DownloadClient client) {
    client.sizeCap = [&fetcher](const std::string& relativePath) {
        return fetcher.sizeCapFor(relativePath);
    };
    client.expectedContent = [&fetcher](const std::string& relativePath) {
        return fetcher.expectedContentFor(relativePath);
    };
    client.contentConfirmed = [&fetcher](const std::string& relativePath, std::string_view hash) {
        fetcher.confirmContent(relativePath, hash);
    };
    const DownloadSettings settings = CurrentDownloadSettings();
    client.minBytesPerSecond = settings.minBytesPerSecond;
    client.slowSeconds = settings.slowSeconds;
    client.received = &fetcher.receivedCounter();
    return client;
}

core::Result<std::string> destinationPath(const std::string& absDestinationFolder,
                                          const std::string& relativePath) {
    // The join comes first, so a refused path returns its error before being made absolute. On
    // POSIX, "/m" with "1.1/a.bin" gives "/m/1.1/a.bin".
    TRY_ASSIGN(auto joined, files::JoinInside(files::FromUtf8(absDestinationFolder), relativePath));
    TRY_ASSIGN(auto abs, files::Absolute(joined));
    return files::ToUtf8(abs);
}

}  // namespace zarn_repository
