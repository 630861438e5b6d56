#pragma once
// A bounded, closable, thread-safe first-in first-out queue. A full queue makes the sender wait;
// a closed queue refuses new values and hands out what it still holds, then reports the end.
//
// A queue may gather: its receiver, having emptied it, first dozes for the gather window, and
// values sent meanwhile wait for it without waking it (each wake costs the sender a system call
// and the receiver a trip through the scheduler). Half a queue full, a close or a cancellation
// wakes it at once; after a window with nothing sent it sleeps until the next value. A stream of
// frequent values thus costs a wake per window instead of one per value, and none waits longer
// than the window.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace core {

template <class T>
class Queue {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 100;

    explicit Queue(std::size_t capacity = DEFAULT_CAPACITY,
                   std::chrono::milliseconds gather = std::chrono::milliseconds(0))
        : capacity_(capacity ? capacity : 1), gather_(gather), wakeAt_((capacity_ + 1) / 2) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Waits while the queue is full. Returns false, dropping the value, when the queue is closed
    // or `stop` fires before there is room.
    bool send(T value, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!notFull_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) {
            return false;
        }
        if (closed_) return false;
        items_.push_back(std::move(value));
        if (gather_.count() == 0 || sleeping_ > 0 || items_.size() >= wakeAt_) {
            notEmpty_.notify_one();
        }
        return true;
    }

    // Waits for a value. Returns nothing once the queue is closed and drained, or when `stop`
    // fires first.
    std::optional<T> receive(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return closed_ || !items_.empty(); };
        if (gather_.count() > 0 && !ready()) (void)notEmpty_.wait_for(lock, stop, gather_, ready);
        ++sleeping_;
        const bool woken = notEmpty_.wait(lock, stop, ready);
        --sleeping_;
        if (!woken) return std::nullopt;
        return takeLocked();
    }

    // Returns a value when one is waiting, without blocking.
    std::optional<T> tryReceive() {
        std::lock_guard lock(mutex_);
        return takeLocked();
    }

    // Closing twice is harmless. Waiting senders give up, waiting receivers drain and end.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::optional<T> takeLocked() {
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return value;
    }

    const std::size_t capacity_;
    const std::chrono::milliseconds gather_;
    const std::size_t wakeAt_;  // a gathering queue this full wakes its receiver
    int sleeping_ = 0;          // receivers past their gather window, waiting to be woken
    mutable std::mutex mutex_;
    std::condition_variable_any notEmpty_;
    std::condition_variable_any notFull_;
    std::deque<T> items_;
    bool closed_ = false;
};

template <class T>
using QueuePtr = std::shared_ptr<Queue<T>>;

template <class T>
QueuePtr<T> makeQueue(std::size_t capacity = Queue<T>::DEFAULT_CAPACITY,
                      std::chrono::milliseconds gather = std::chrono::milliseconds(0)) {
    return std::make_shared<Queue<T>>(capacity, gather);
}

}  // namespace core
