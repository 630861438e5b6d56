#pragma once
// Threads that a loop starts one per item and that must all be joined: finished ones are joined
// whenever a new one starts, the rest when the group is joined or destroyed.

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace zarn_daemon {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { joinAll(); }

    void spawn(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        reapLocked();
        Task& task = tasks_.emplace_back();
        task.thread = std::jthread([&task, work = std::move(work)] {
            work();
            task.finished.store(true, std::memory_order_release);
        });
    }

    // Waits for every thread started so far.
    void joinAll() {
        std::list<Task> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.splice(tasks.end(), tasks_);
        }
        tasks.clear();  // each jthread joins as it is destroyed
    }

private:
    struct Task {
        std::jthread thread;
        std::atomic<bool> finished{false};
    };

    void reapLocked() {
        tasks_.remove_if([](Task& t) { return t.finished.load(std::memory_order_acquire); });
    }

    std::mutex mutex_;
    std::list<Task> tasks_;
};

}  // namespace zarn_daemon
