/*
 * Joins two reasons to stop, an outer stop request and a time limit, into one stop source, and
 * records in passed_ that the limit ran out.
 */
#include "zarn/repository/metadata_deadline.hpp"

#include <condition_variable>
#include <mutex>

namespace zarn_repository {

Deadline::Deadline(std::stop_token outer, std::chrono::milliseconds limit) : limit_(limit) {
    forward_.emplace(std::move(outer), std::function<void()>([this] { source_.request_stop(); }));
    if (limit.count() <= 0) return;
    timer_ = std::jthread([this](const std::stop_token& ended) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is never true, so the wait returns false after a timeout and after a stop
        // request alike; ended tells the two apart.
        if (wake.wait_for(lock, ended, limit_, [] { return false; }) || ended.stop_requested()) {
            return;
        }
        // Set before the stop request, so code woken by that request already finds passed() true.
        passed_ = true;
        source_.request_stop();
    });
}

Deadline::~Deadline() {
    timer_ = {};  // stops and joins the timer before the members it uses go
    forward_.reset();
}

std::unexpected<core::Error> metadataTooSlow(const Deadline& deadline) {
    return core::fail(
        "downloading the repository metadata took longer than {} seconds, so it was stopped (the "
        "setting MetadataDeadlineSeconds)",
        std::chrono::duration_cast<std::chrono::seconds>(deadline.limit()).count());
}

}  // namespace zarn_repository
