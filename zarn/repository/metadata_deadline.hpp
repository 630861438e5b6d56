#pragma once
// The overall deadline of a metadata download. Each transfer only has to keep above the slowest
// speed accepted, so a server that drips the three small files just above it would hold a run
// for as long as it likes; the download as a whole ends at its deadline.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/core/error.hpp"

namespace zarn_repository {

// The default of the setting MetadataDeadlineSeconds.
inline constexpr int DEFAULT_METADATA_DEADLINE_SECONDS = 120;

// A stop token that stops when `outer` does, or when `limit` has passed since construction
// (zero: never).
class Deadline {
public:
    Deadline(std::stop_token outer, std::chrono::milliseconds limit);
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline();

    std::stop_token token() const { return source_.get_token(); }
    // True once the deadline has stopped the token.
    bool passed() const { return passed_; }
    std::chrono::milliseconds limit() const { return limit_; }

private:
    std::chrono::milliseconds limit_;
    std::stop_source source_;
    std::atomic<bool> passed_{false};
    std::optional<std::stop_callback<std::function<void()>>> forward_;
    std::jthread timer_;
};

// "downloading the repository metadata took longer than N seconds ...".
std::unexpected<core::Error> metadataTooSlow(const Deadline& deadline);

}  // namespace zarn_repository
