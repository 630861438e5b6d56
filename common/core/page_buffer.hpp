#pragma once
// A byte buffer that starts at a page boundary, for large reads and writes of file data. The
// kernel copies file data to and from user memory several times slower when the buffer starts a
// few bytes into a page, which is where the C library puts a large allocation (measured: reading
// cached files into a buffer 16 bytes into a page cost 4.5 times the kernel time).

#include <cstddef>
#include <memory>
#include <new>

namespace core {

class PageBuffer {
public:
    explicit PageBuffer(std::size_t size)
        : data_(static_cast<std::byte*>(::operator new(size, ALIGNMENT))), size_(size) {}

    template <class T = std::byte>
    T* data() const {
        return reinterpret_cast<T*>(data_.get());
    }
    std::size_t size() const { return size_; }

private:
    static constexpr std::align_val_t ALIGNMENT{4096};
    struct Release {
        void operator()(std::byte* p) const { ::operator delete(p, ALIGNMENT); }
    };
    std::unique_ptr<std::byte, Release> data_;
    std::size_t size_;
};

}  // namespace core
