#pragma once
// Where the publisher's long work reports: one line for each step ("hashing the 2000 entries of
// ..."), and on a terminal a redrawn status line below them with the counts of the step under
// way (files hashed, deltas made, bytes), taken away when the step ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace terminal {
class StatusLineOutput;
}

namespace publisher {

class Progress {
public:
    using Lines = std::function<void(std::string_view)>;

    // Lines only (what goes to a file or a pipe).
    Progress() = default;
    template <class F>
    requires std::is_invocable_v<const F&, std::string_view> &&
        (!std::is_same_v<std::remove_cvref_t<F>, Progress>)Progress(F lines)
        : lines_(std::move(lines)) {}
    // Lines and the status line, both through the terminal's output.
    explicit Progress(std::shared_ptr<terminal::StatusLineOutput> status);

    void operator()(std::string_view line) const;

    // The status line, when there is one.
    terminal::StatusLineOutput* status() const { return status_.get(); }

private:
    Lines lines_;
    std::shared_ptr<terminal::StatusLineOutput> status_;
};

// The count of one step done on several threads: items of a known total and their bytes. On a
// terminal it is drawn as "<what> <done>/<total> | <bytes> / <total bytes>" at most ten times a
// second; the line goes when the meter does.
class Meter {
public:
    Meter(const Progress& progress, std::string what, std::size_t total, std::int64_t totalBytes);
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // One item of `bytes` done (thread-safe).
    void done(std::int64_t bytes);
    // A few words after the counts about the item under way ("encoding a.bin 2.0 MiB / 9.0
    // MiB"); empty: none (thread-safe).
    void detail(std::string text);

    std::string text() const;

private:
    std::string textLocked() const;
    void draw(bool force);

    terminal::StatusLineOutput* status_;
    std::string what_;
    std::size_t total_;
    std::int64_t totalBytes_;
    mutable std::mutex mutex_;
    std::size_t done_ = 0;
    std::int64_t bytes_ = 0;
    std::string detail_;
    std::chrono::steady_clock::time_point drawn_{};
};

}  // namespace publisher
