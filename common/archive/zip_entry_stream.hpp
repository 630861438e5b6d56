#pragma once
// Streams of the entries of a catalogued zip, read straight from the file: a stored entry's bytes
// as they lie, a deflated one's through zlib, checked at the end against the CRC and the size the
// directory gives, as libzip checks them. The data begins where libzip finds it too, after the
// local header by the name and extra lengths that header gives; an entry of no compressed bytes
// reads as empty without being looked at, as in libzip.
//
// Where reading goes wrong (the file ends early or cannot be read, the deflated data is broken,
// the CRC or the size differ), the entry is handed to libzip: it reads the entry again from its
// start, passes over the bytes already returned and serves the rest of the stream. Whatever then
// fails, fails with libzip's own error, as it did when libzip read every zip.

#include <cstddef>
#include <memory>

#include "common/archive/zip_handle.hpp"

namespace archive {

// The stream of entry `index` of the handle's catalog; the caller holds the lock.
core::Result<ReaderPtr> OpenDirectStream(const std::shared_ptr<ZipHandle>& handle,
                                         std::size_t index);

}  // namespace archive
