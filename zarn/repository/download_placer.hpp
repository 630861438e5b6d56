#pragma once
// Private to the download engine: a thread that moves a batch's complete files into place while
// the batch's loop goes on with the transfers. For a small file, writing its body, stamping,
// closing and renaming it cost the loop more than the file's network work.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/error.hpp"

namespace zarn_repository::download {

struct Transfer;

class Placer {
public:
    struct Outcome {
        Transfer* transfer;
        core::Status placed;
    };
    using Place = std::function<core::Status(Transfer&)>;

    // `place` moves one transfer's file into place. `placed` is called on the placer's thread
    // whenever new outcomes are waiting; it may not call back into the placer.
    Placer(Place place, std::function<void()> placed);
    // Places what was handed over, then ends the thread.
    ~Placer();
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;

    // Hands the transfers over, to be placed in this order after those handed over before.
    void submit(const std::vector<Transfer*>& transfers);
    // The outcomes so far, in the order the transfers were handed over, without waiting.
    std::vector<Outcome> take();
    // Waits until every transfer handed over is placed, then gives the outcomes not yet taken.
    std::vector<Outcome> takeAll();
    // True when an outcome waits to be taken.
    bool ready();

private:
    void run();

    Place place_;
    std::function<void()> placed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Transfer*> waiting_;
    std::vector<Outcome> outcomes_;
    std::size_t working_ = 0;  // taken from waiting_, outcome not yet given
    bool stopping_ = false;
    std::thread thread_;  // started with the first transfer handed over
};

}  // namespace zarn_repository::download
