#pragma once
// An owner of one system or library handle: moved, not copied, released by the destructor, so
// that a descriptor, a Windows handle or a C library's object is let go on every way out. A
// traits type says what the handle is:
//
//   struct Traits {
//       using Type = ...;                // the handle as the system or library gives it
//       static Type empty();             // the value that holds nothing
//       static bool holds(Type handle);  // whether a value holds something to release
//       static void release(Type handle);
//   };

#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace core {

template <class Traits>
class UniqueHandle {
public:
    using Type = typename Traits::Type;

    UniqueHandle() = default;
    explicit UniqueHandle(Type handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    Type get() const { return handle_; }
    bool valid() const { return Traits::holds(handle_); }
    explicit operator bool() const { return valid(); }
    // Gives the handle up without releasing it.
    Type release() { return std::exchange(handle_, Traits::empty()); }
    // Releases the handle held and takes `handle` instead.
    void reset(Type handle = Traits::empty()) {
        Type old = std::exchange(handle_, handle);
        if (Traits::holds(old)) Traits::release(old);
    }
    // The place a C call writes a new handle to; the one held is released first.
    Type* out() {
        reset();
        return &handle_;
    }

private:
    Type handle_ = Traits::empty();
};

// A file descriptor. An error of close(2) is not reported by the destructor: an owner that
// needs it releases the descriptor and closes it itself.
struct FdTraits {
    using Type = int;
    static constexpr int empty() { return -1; }
    static bool holds(int fd) { return fd >= 0; }
    static void release(int fd) { ::close(fd); }
};
using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace core
