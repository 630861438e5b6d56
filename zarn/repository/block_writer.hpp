#pragma once
// Private to the download engine: transfer bodies gathered into large blocks, so that a file is
// written with a few large write calls instead of one per received chunk. Where cores are to
// spare, full blocks are written on threads of their own (lanes) while the transfer loop goes on
// receiving. A body that never fills a block is written once, by the caller, when its transfer
// ends.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/core/error.hpp"
#include "common/core/queue.hpp"
#include "common/files/files.hpp"

namespace zarn_repository {

// Large enough that a file takes few write calls, small enough to stay in a core's cache between
// being filled and being written: blocks of 1 MiB doubled the CPU time of large downloads.
inline constexpr std::size_t BLOCK_SIZE = 256 * 1024;

// Up to BLOCK_SIZE bytes of one body, in order.
struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;

    bool full() const { return size == BLOCK_SIZE; }
};

// One file written through a BlockWriter. Its fields after `file` and `lane` belong to the
// writer and are read and changed only under its lock.
struct WriteTarget {
    files::File* file = nullptr;
    std::size_t lane = 0;  // every block of one file goes to the same lane, so they stay in order
    int pending = 0;
    bool discard = false;
    std::optional<core::Error> failure;
};

class BlockWriter {
public:
    // `lanes` threads at most, started when the first block is handed over; with none, submit()
    // writes the block itself. At most `maxBlocks` blocks exist at once, so take() waits while
    // the lanes are behind.
    BlockWriter(std::size_t lanes, std::size_t maxBlocks);
    // Blocks not yet written are dropped; the lanes are joined.
    ~BlockWriter();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // An empty block.
    Block take();
    // Returns a block without writing it.
    void giveBack(Block block);
    // Hands a block to the target's lane, which appends it to the target's file.
    void submit(WriteTarget& target, Block block);
    // The first write failure of the target so far, without waiting.
    std::optional<core::Error> failure(WriteTarget& target);
    // From now on the target's blocks are dropped unwritten (the transfer was given up).
    void discard(WriteTarget& target);
    // Waits until no block of the target is left with a lane, then returns its first failure.
    core::Status drain(WriteTarget& target);

private:
    struct Job {
        WriteTarget* target;
        Block block;
    };
    void run(core::Queue<Job>& jobs);

    std::size_t laneCount_;
    std::size_t maxBlocks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<char[]>> free_;
    std::size_t allocated_ = 0;
    bool stopping_ = false;
    std::vector<std::unique_ptr<core::Queue<Job>>> queues_;
    std::vector<std::jthread> lanes_;  // joined first, before the queues they read go away
};

}  // namespace zarn_repository
