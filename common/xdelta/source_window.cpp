/*
 * Sizes the source window of a decode and makes concurrent decodes share one memory budget. The
 * sizing functions work only on the sizes passed in; the stored cap is separate state. A lease
 * blocks in its constructor until its bytes are free and returns them on destruction.
 */
#include "common/xdelta/source_window.hpp"

#include <algorithm>
#include <bit>

namespace xdelta {

namespace {

constexpr std::uint64_t MIN_SOURCE_WINDOW = std::uint64_t{1} << 20;

std::atomic<std::uint64_t> decodeMemory{DEFAULT_DECODE_MEMORY};

}  // namespace

void SetDecodeMemoryCap(std::uint64_t bytes) {
    decodeMemory = bytes;
}

std::uint64_t DecodeMemoryCap() {
    return decodeMemory;
}

std::uint64_t SourceWindow(std::uint64_t sourceSize, std::uint64_t memoryCap) {
    const std::uint64_t limit =
        std::bit_floor(std::clamp(memoryCap, MIN_SOURCE_WINDOW, XDELTA_MAX_SOURCE_WINDOW));
    // Comparing with the limit first keeps bit_ceil away from sizes whose next power of two
    // overflows. A 200 MiB cap gives a 128 MiB limit, so a 20 MiB file gets 32 MiB.
    const std::uint64_t wanted =
        sourceSize >= limit ? limit : std::bit_ceil(std::max(sourceSize, MIN_SOURCE_WINDOW));
    return std::min(wanted, limit);
}

// A cap below the default window would shrink nothing: the default is what xdelta3 takes anyway
// for files it covers, and a larger file decodes correctly with any window.
std::uint64_t DecodeWindow(std::uint64_t sourceSize, std::uint64_t memoryCap) {
    if (sourceSize <= XDELTA_DEFAULT_SOURCE_WINDOW) return XDELTA_DEFAULT_SOURCE_WINDOW;
    return std::max(SourceWindow(sourceSize, memoryCap), XDELTA_DEFAULT_SOURCE_WINDOW);
}

std::vector<std::string> SourceWindowOptions(std::uint64_t sourceSize, std::uint64_t window) {
    if (sourceSize <= XDELTA_DEFAULT_SOURCE_WINDOW || window <= XDELTA_DEFAULT_SOURCE_WINDOW) {
        return {};
    }
    return {"-B", std::to_string(window)};
}

WindowBudget::Lease::Lease(WindowBudget& budget, std::uint64_t bytes)
    : budget_(budget), bytes_(budget.take(bytes)) {}

WindowBudget::Lease::~Lease() {
    budget_.give(bytes_);
}

std::uint64_t WindowBudget::take(std::uint64_t bytes) {
    // Without this cut, a request above the total would wait forever.
    bytes = std::min(bytes, total_);
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return free_ >= bytes; });
    free_ -= bytes;
    return bytes;
}

void WindowBudget::give(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        free_ += bytes;
    }
    // Waiters need different amounts, so waking just one could pick one that still does not fit.
    freed_.notify_all();
}

}  // namespace xdelta
