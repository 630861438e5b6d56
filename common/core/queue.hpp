#pragma once
// A bounded, closable, thread-safe first-in first-out queue. A full queue makes the sender wait;
// a closed queue refuses new values and hands out what it still holds, then reports the end.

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

    explicit Queue(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity ? capacity : 1) {}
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
        notEmpty_.notify_one();
        return true;
    }

    // Waits for a value. Returns nothing once the queue is closed and drained, or when `stop`
    // fires first.
    std::optional<T> receive(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!notEmpty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) {
            return std::nullopt;
        }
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
    mutable std::mutex mutex_;
    std::condition_variable_any notEmpty_;
    std::condition_variable_any notFull_;
    std::deque<T> items_;
    bool closed_ = false;
};

template <class T>
using QueuePtr = std::shared_ptr<Queue<T>>;

template <class T>
QueuePtr<T> makeQueue(std::size_t capacity = Queue<T>::DEFAULT_CAPACITY) {
    return std::make_shared<Queue<T>>(capacity);
}

}  // namespace core
