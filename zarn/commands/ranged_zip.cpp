#include "zarn/commands/ranged_zip.hpp"

#include <fcntl.h>

#include <algorithm>

#include "common/archive/zip_directory.hpp"
#include "common/files/files.hpp"
#include "orvane-log/log.hpp"

namespace commands {

namespace {

const orvane_log::Logger& log() {
    return orvane_log::get("zarn");
}

// The local file and what was fetched into it.
class SparseZip {
public:
    SparseZip(const RangedZip& zip, const std::stop_token& token) : zip_(zip), token_(token) {}

    // Creates the file at the zip's full size. On POSIX systems the extension is a hole that
    // takes no disk space until written; Windows' C runtime writes the zeros, which is still no
    // network traffic.
    core::Status create() {
        auto made = files::MkdirAll(files::FromUtf8(zip_.localPath).parent_path(), 0777);
        if (!made) return made;
        // A new file, never one that something else left or planted at the place.
        const auto path = files::FromUtf8(zip_.localPath);
        if (auto removed = files::Remove(path); !removed && !files::isNotExist(removed.error())) {
            return removed;
        }
        auto file = files::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (!file) return std::unexpected(file.error());
        file_ = std::move(*file);
        return file_.resize(zip_.size);
    }

    // Fetches the ranges into the file; with `copy`, their bytes are also appended there.
    core::Result<zarn_repository::RangeOutcome> fetch(
        const std::vector<zarn_repository::ByteRange>& ranges, std::string* copy) {
        auto sink = [&](std::int64_t offset, std::string_view bytes) -> core::Status {
            if (copy) copy->append(bytes);
            fetched_ += static_cast<std::int64_t>(bytes.size());
            return file_.writeAt(offset, bytes);
        };
        return zip_.fetcher.FetchRanges(token_, zip_.folder, zip_.relativePath, zip_.size, ranges,
                                        sink);
    }

    core::Status close() { return file_.close(); }
    std::int64_t fetched() const { return fetched_; }

private:
    const RangedZip& zip_;
    const std::stop_token& token_;
    files::File file_;
    std::int64_t fetched_ = 0;
};

using zarn_repository::RangeOutcome;

}  // namespace

core::Result<std::optional<std::int64_t>> FetchZipEntries(const RangedZip& zip,
                                                          const std::vector<std::string>& names,
                                                          const std::stop_token& token) {
    const std::optional<std::int64_t> whole;
    SparseZip local(zip, token);
    if (auto created = local.create(); !created) return std::unexpected(created.error());
    auto fallBack = [&](const core::Error& why) {
        log().warning("Reading the directory of {} failed ({}); downloading it whole",
                      zip.relativePath, why.message());
        return whole;
    };

    // The end of the file holds the end record, and often the whole directory.
    const std::int64_t tailLength = std::min(zip.size, archive::ZIP_TAIL_BYTES);
    const std::int64_t tailOffset = zip.size - tailLength;
    std::string tail;
    if (tailLength > 0) {
        auto got = local.fetch({{tailOffset, tailLength}}, &tail);
        if (!got) return std::unexpected(got.error());
        if (*got == RangeOutcome::Unsupported) return whole;
    }
    auto place = archive::FindZipDirectory(tail, tailOffset, zip.size);
    if (!place) return fallBack(place.error());

    std::string directory;
    if (place->offset >= tailOffset) {
        directory = tail.substr(static_cast<std::size_t>(place->offset - tailOffset),
                                static_cast<std::size_t>(place->size));
    } else {
        // Only the part before the tail is missing; the tail already holds the rest.
        const std::int64_t before = std::min(place->size, tailOffset - place->offset);
        auto got = local.fetch({{place->offset, before}}, &directory);
        if (!got) return std::unexpected(got.error());
        if (*got == RangeOutcome::Unsupported) return whole;
        directory.append(tail, 0, static_cast<std::size_t>(place->size - before));
    }
    auto entries = archive::ReadZipDirectory(directory, *place);
    if (!entries) return fallBack(entries.error());
    auto spans = archive::EntrySpans(*entries, names, *place, RANGE_JOIN_GAP);
    if (!spans) return fallBack(spans.error());

    std::vector<zarn_repository::ByteRange> ranges;
    for (const archive::ZipSpan& span : *spans) {
        // Bytes the tail brought already need no second request.
        const std::int64_t end = std::min(span.offset + span.length, tailOffset);
        if (end > span.offset) ranges.push_back({span.offset, end - span.offset});
    }
    if (!ranges.empty()) {
        auto got = local.fetch(ranges, nullptr);
        if (!got) return std::unexpected(got.error());
        if (*got == RangeOutcome::Unsupported) return whole;
    }
    if (auto closed = local.close(); !closed) return std::unexpected(closed.error());
    log().info("Fetched {} bytes of the {}-byte {} in {} ranges for {} entries", local.fetched(),
               zip.size, zip.relativePath, ranges.size() + 1 + (place->offset < tailOffset),
               names.size());
    return local.fetched();
}

}  // namespace commands
