#include "common/integrity/reader.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace integrity {

Reader readerOf(files::File& file) {
    return [&file](void* buffer, std::size_t size) { return file.read(buffer, size); };
}

// A stream reports a failed read through its state bits; the end of the input sets eof (and
// fail when nothing was read), which is not an error here.
Reader readerOf(std::istream& stream) {
    return [&stream](void* buffer, std::size_t size) -> core::Result<std::size_t> {
        stream.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
        const auto count = static_cast<std::size_t>(stream.gcount());
        if (stream.bad()) return core::fail("read: input stream failed");
        return count;
    };
}

// The position is shared state of the reader, so copies of the function continue where the
// original stopped, like a file handle.
Reader readerOf(std::string_view text) {
    auto position = std::make_shared<std::size_t>(0);
    return [text, position](void* buffer, std::size_t size) -> core::Result<std::size_t> {
        const std::size_t count = std::min(size, text.size() - *position);
        if (count > 0) std::memcpy(buffer, text.data() + *position, count);
        *position += count;
        return count;
    };
}

}  // namespace integrity
