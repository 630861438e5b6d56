#pragma once
// The source window of xdelta3: how much of the old file it holds in memory while it encodes or
// decodes. A delta made with a window over the whole old file decodes byte for byte with any
// window, but a decoder whose window is smaller than the distances the delta reaches back reads
// the old file over and over, which made a large file's decode a hundred times slower.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace xdelta {

// The window xdelta3 uses when it is given none.
inline constexpr std::uint64_t XDELTA_DEFAULT_SOURCE_WINDOW = std::uint64_t{64} << 20;
// xdelta3 reaches back at most this far into the old file (its largest source window).
inline constexpr std::uint64_t XDELTA_MAX_SOURCE_WINDOW = std::uint64_t{1} << 31;
// The source-window bytes the decoders of one patch may hold at once unless told otherwise:
// every old file of up to 1 GiB is decoded with a window over all of it.
inline constexpr std::uint64_t DEFAULT_DECODE_MEMORY = std::uint64_t{1} << 30;

// The cap that patch runs of this process use unless told otherwise (DEFAULT_DECODE_MEMORY until
// set); set once at start-up from the configuration.
void SetDecodeMemoryCap(std::uint64_t bytes);
std::uint64_t DecodeMemoryCap();

// The source window that reaches the whole old file: xdelta3 takes a power of two, so the size
// is rounded up to one (at least 1 MiB), then held within the memory cap and xdelta3's largest
// window (rounded down there, so that the rounding cannot exceed the cap).
std::uint64_t SourceWindow(std::uint64_t sourceSize, std::uint64_t memoryCap);

// The window a decode of an old file of `sourceSize` bytes uses within `memoryCap`: xdelta3's
// default up to its size, so that those files keep the plain command line, else SourceWindow.
std::uint64_t DecodeWindow(std::uint64_t sourceSize, std::uint64_t memoryCap);

// The options that give a decode of an old file of `sourceSize` bytes the window `window`:
// none where xdelta3's default already covers the old file, else "-B" and the window.
std::vector<std::string> SourceWindowOptions(std::uint64_t sourceSize, std::uint64_t window);

// Shares a memory cap among the xdelta3 processes that run at once: a process waits until its
// window fits; a window larger than the whole cap is cut down to it, so that it fits once the
// others are done.
class WindowBudget {
public:
    explicit WindowBudget(std::uint64_t total) : total_(total), free_(total) {}
    WindowBudget(const WindowBudget&) = delete;
    WindowBudget& operator=(const WindowBudget&) = delete;

    // Holds its share of the budget until it is destroyed.
    class Lease {
    public:
        Lease(WindowBudget& budget, std::uint64_t bytes);
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

    private:
        WindowBudget& budget_;
        std::uint64_t bytes_;
    };

private:
    std::uint64_t take(std::uint64_t bytes);
    void give(std::uint64_t bytes);

    std::mutex mutex_;
    std::condition_variable freed_;
    const std::uint64_t total_;
    std::uint64_t free_;
};

}  // namespace xdelta
