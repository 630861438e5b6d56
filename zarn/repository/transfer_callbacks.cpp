// What a transfer does with its reply while curl receives it: the headers it keeps, and the body
// bytes it takes, refuses or hands to the block writer.

#include <algorithm>
#include <cstring>
#include <utility>

#include "zarn/repository/download.hpp"
#include "zarn/repository/download_batch.hpp"
#include "zarn/repository/rate_limit.hpp"
#include "zarn/repository/resume.hpp"
#include "zarn/repository/transfer.hpp"

namespace zarn_repository::download {

bool holdsSlot(State state) {
    switch (state) {
        case State::Preparing:
        case State::Opening: return true;
        default: return onTheWire(state);
    }
}

bool onTheWire(State state) {
    switch (state) {
        case State::Requested:
        case State::Receiving:
        case State::RefusedStatus:
        case State::RefusedRange:
        case State::RangeUnsupported:
        case State::WriteFailed:
        case State::OverCap: return true;
        default: return false;
    }
}

bool isSuccessStatus(long code) {
    return code >= 200 && code <= 299;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    curl::trackContentRange(std::string_view(data, n), t->contentRange);
    return n;
}

namespace {

// Ends the reply: the write callback takes no more of it.
std::size_t refuse(Transfer& t, State why) {
    t.state = why;
    return 0;
}

std::size_t refuse(Transfer& t, State why, core::Error err) {
    t.error = std::move(err);
    return refuse(t, why);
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
        refuse(t, State::RefusedRange);
        return false;
    }
    httpLog().info("{}: the server sends the whole file, not the rest from byte {}", t.relativePath,
                   t.kept);
    if (auto emptied = truncateToStart(t.file); !emptied) {
        refuse(t, State::WriteFailed, emptied.error());
        return false;
    }
    t.kept = 0;
    t.written = 0;
    return true;
}

// The body of a request for a run of bytes: only a 206 of exactly that range, and no more
// bytes than it holds, reaches the sink.
std::size_t takeRange(Transfer& t, long code, const char* data, std::size_t n) {
    if (t.state == State::Requested) {
        t.state = State::Receiving;
        const std::int64_t last = t.wanted.offset + t.wanted.length - 1;
        if (code != 206 || !coversRange(t.contentRange, t.wanted.offset, last, t.rangeFileSize)) {
            return refuse(t, State::RangeUnsupported);
        }
    }
    if (t.written + static_cast<std::int64_t>(n) > t.wanted.length) {
        return refuse(
            t, State::OverCap,
            core::errorf("{}: the reply to range {}-{} holds more bytes than asked for",
                         t.relativePath, t.wanted.offset, t.wanted.offset + t.wanted.length - 1));
    }
    if (auto taken = (*t.sink)(t.wanted.offset + t.written, std::string_view(data, n)); !taken) {
        return refuse(t, State::WriteFailed, taken.error());
    }
    t.written += static_cast<std::int64_t>(n);
    return n;
}

}  // namespace

// Writes the body into the temporary file (or hands a range to its sink). Returning less than was
// offered makes curl end the transfer: the token has fired, the server answered outside 2xx, or the
// disk refused the data.
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->token.stop_requested()) return 0;
    long code = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (t->sink && (code == 200 || code == 416)) return refuse(*t, State::RangeUnsupported);
    if (!isSuccessStatus(code)) {
        t->badStatus = code;
        return refuse(*t, State::RefusedStatus);
    }
    if (t->sink) {
        // Ranges pass the same speed limit and byte count as whole files.
        if (!DownloadRateLimiter().take(static_cast<std::int64_t>(n), t->token)) return 0;
        t->batch->tickIfDue();
        const std::size_t taken = takeRange(*t, code, data, n);
        if (taken > 0 && t->client->received != nullptr) {
            *t->client->received += static_cast<std::int64_t>(taken);
        }
        return taken;
    }
    if (t->state == State::Requested) {
        t->state = State::Receiving;
        if (t->kept > 0 && !acceptBody(*t, code)) return 0;
    }
    // Kept bytes count: a resumed file may not grow past its cap either.
    if (t->cap >= 0 && t->written + static_cast<std::int64_t>(n) > t->cap) {
        return refuse(*t, State::OverCap,
                      core::errorf("{}: larger than {} bytes, the most this file may have",
                                   t->relativePath, t->cap));
    }
    if (auto failure = t->writer->failure(t->target)) {
        return refuse(*t, State::WriteFailed, std::move(*failure));
    }
    // Under a speed limit the bytes wait here for their turn; a cancellation ends the wait.
    if (!DownloadRateLimiter().take(static_cast<std::int64_t>(n), t->token)) return 0;
    t->batch->tickIfDue();
    if (t->client->received != nullptr) *t->client->received += static_cast<std::int64_t>(n);
    for (std::size_t done = 0; done < n;) {
        if (!t->block.data) t->block = t->writer->take();
        std::size_t part = std::min(n - done, BLOCK_SIZE - t->block.size);
        std::memcpy(t->block.data.get() + t->block.size, data + done, part);
        t->block.size += part;
        done += part;
        if (!t->block.full()) continue;
        // A body larger than a block goes to the disk block by block, into a file made now.
        if (auto made = t->batch->ensureFile(*t); !made) {
            return refuse(*t, State::WriteFailed, made.error());
        }
        t->writer->submit(t->target, std::exchange(t->block, Block{}));
    }
    t->written += static_cast<std::int64_t>(n);
    return n;
}

}  // namespace zarn_repository::download
