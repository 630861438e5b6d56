#pragma once
// The open zip behind a zip archive, shared with the entry streams so that a stream never
// outlives it. A zip that the catalog takes (zip_catalog.hpp) is read here, straight from the
// file; any other is read by libzip as a whole. libzip is opened for a catalogued zip too when an
// entry needs it (zip_entry_stream.hpp). Every call into libzip and every read of the file is
// made under the lock, so that streams of several entries may be read from several threads.

#include <zip.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/archive/archive.hpp"
#include "common/archive/zip_catalog.hpp"
#include "common/files/files.hpp"

namespace archive {

struct ZipHandle {
    std::mutex mutex;
    std::string path;  // absolute, in UTF-8 (libzip takes the name so on Windows too)
    std::optional<ZipCatalog> catalog;
    files::File file;      // open while the catalog serves
    zip_t* zip = nullptr;  // libzip's view: from the start without a catalog, else on demand
    bool closed = false;
    int openStreams = 0;
    std::size_t count = 0;
    // Every entry's index in the order of the names stored and, among equal names, in zip order.
    // The names are read from the catalog or libzip whenever they are compared: a copy of each,
    // or even a view of it beside the index, would cost as much memory again as the directory.
    std::vector<std::size_t> byName;

    ZipHandle() = default;
    ZipHandle(const ZipHandle&) = delete;
    ZipHandle& operator=(const ZipHandle&) = delete;
    ~ZipHandle();

    // The entry's name as stored.
    std::string_view nameOf(std::size_t index) const;
    // Sorts byName; called once the entries are known.
    void indexNames();
    // The index of the first entry called `name`; the caller holds the lock.
    std::optional<std::size_t> find(std::string_view name) const;
    // libzip's handle of the zip, opened now when it is not open yet; the caller holds the lock.
    core::Result<zip_t*> libzip();
};

// libzip's text for one of its error codes.
core::Error zipError(int code);

// A stream of the entry as libzip reads it; the caller holds the lock.
core::Result<ReaderPtr> OpenLibzipStream(const std::shared_ptr<ZipHandle>& handle,
                                         std::size_t index);

}  // namespace archive
