#pragma once
// A source of bytes read front to back. The hash and signature checks take their input through
// this one small type so that they work the same on an open file, a text in memory or a stream,
// and never need the whole input in memory.

#include <cstddef>
#include <functional>
#include <istream>
#include <string_view>

#include "common/core/error.hpp"
#include "common/files/files.hpp"

namespace integrity {

// Fills up to `size` bytes of `buffer` and returns how many it wrote; 0 means the input ended.
// A failed read is returned as the error.
using Reader = std::function<core::Result<std::size_t>(void* buffer, std::size_t size)>;

// Readers over existing sources. Each one refers to its source, which must outlive it.
Reader readerOf(files::File& file);
Reader readerOf(std::istream& stream);
Reader readerOf(std::string_view text);

}  // namespace integrity
