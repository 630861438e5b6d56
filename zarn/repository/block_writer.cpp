/*
 * Moves a bounded set of buffers between callers, lane threads and a free list. A caller takes a
 * block, fills it, and either submits it or gives it back; a lane writes it and returns its buffer
 * for reuse. One mutex guards the free list and the state of the targets, and one condition
 * variable serves both take and drain. A target and its file must stay alive until drain returns,
 * because queued jobs hold plain pointers to them.
 */
#include "zarn/repository/block_writer.hpp"

#include <algorithm>

namespace zarn_repository {

BlockWriter::BlockWriter(std::size_t lanes, std::size_t maxBlocks)
    : laneCount_(std::max<std::size_t>(1, lanes)),
      maxBlocks_(std::max<std::size_t>(1, maxBlocks)) {}

// The flag is set before the queues close, so lanes emptying them skip the writes; closing then
// ends their loops, and clearing the vector joins the threads.
BlockWriter::~BlockWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    for (auto& queue : queues_) queue->close();
    lanes_.clear();
}

Block BlockWriter::take() {
    std::unique_lock lock(mutex_);
    // Buffers are reused and the allocation count never falls: with a maximum of 2, a third take
    // waits until a buffer comes back. A thread holding them all would wait for itself.
    changed_.wait(lock, [&] { return !free_.empty() || allocated_ < maxBlocks_; });
    Block block;
    if (!free_.empty()) {
        block.data = std::move(free_.back());
        free_.pop_back();
    } else {
        block.data = std::make_unique_for_overwrite<char[]>(BLOCK_SIZE);
        ++allocated_;
    }
    return block;
}

void BlockWriter::giveBack(Block block) {
    // A block without a buffer must stay off the free list, or take would hand out a null pointer.
    if (!block.data) return;
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(block.data));
    }
    changed_.notify_all();
}

void BlockWriter::submit(WriteTarget& target, Block block) {
    if (laneCount_ == 0) {
        // No lanes: the block is written here and now.
        bool skip = false;
        {
            std::lock_guard lock(mutex_);
            skip = target.discard || target.failure.has_value();
        }
        core::Status written;
        if (!skip) written = target.file->writeAll(block.data.get(), block.size);
        {
            std::lock_guard lock(mutex_);
            if (!written && !target.failure) target.failure = written.error();
            free_.push_back(std::move(block.data));
        }
        changed_.notify_all();
        return;
    }
    core::Queue<Job>* queue = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (lanes_.empty()) {
            // Each queue can hold every block there is, so a submit never waits for a lane.
            for (std::size_t i = 0; i < laneCount_; ++i) {
                queues_.push_back(std::make_unique<core::Queue<Job>>(maxBlocks_));
            }
            for (std::size_t i = 0; i < laneCount_; ++i) {
                lanes_.emplace_back([this, jobs = queues_[i].get()] { run(*jobs); });
            }
        }
        // Counted before the job is sent, so a drain right after submit cannot see zero while the
        // block is on its way.
        ++target.pending;
        queue = queues_[target.lane % laneCount_].get();
    }
    queue->send(Job{&target, std::move(block)});
}

void BlockWriter::run(core::Queue<Job>& jobs) {
    while (auto job = jobs.receive()) {
        bool discard = false;
        {
            std::lock_guard lock(mutex_);
            // After one failed write the target's later blocks are dropped, which avoids a gap in
            // the file.
            discard = stopping_ || job->target->discard || job->target->failure.has_value();
        }
        core::Status written;
        // Written without the lock, so a slow disk does not hold up other lanes or callers.
        if (!discard) written = job->target->file->writeAll(job->block.data.get(), job->block.size);
        {
            // The failure is stored under the same lock that lowers the count, so a drain that
            // sees zero also sees the failure.
            std::lock_guard lock(mutex_);
            if (!written && !job->target->failure) job->target->failure = written.error();
            --job->target->pending;
            free_.push_back(std::move(job->block.data));
        }
        changed_.notify_all();
    }
}

std::optional<core::Error> BlockWriter::failure(WriteTarget& target) {
    std::lock_guard lock(mutex_);
    return target.failure;
}

// A write already under way still finishes, so drain is needed before the file is closed.
void BlockWriter::discard(WriteTarget& target) {
    std::lock_guard lock(mutex_);
    target.discard = true;
}

core::Status BlockWriter::drain(WriteTarget& target) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return target.pending == 0; });
    if (target.failure) return std::unexpected(*target.failure);
    return {};
}

}  // namespace zarn_repository
