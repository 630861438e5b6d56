#pragma once
// A libzip source that hands the archive writer an entry deflated already (the stream that
// ChooseCompression kept), so that libzip copies it as it is instead of deflating the entry again
// with its own settings. The plain source of the entry (its file or buffer) still gives the
// entry's time and attributes, as it does for a stored entry; its bytes are not read again.

#include <zip.h>

#include <string>

#include "publisher/entry_compression.hpp"

namespace publisher {

class DeflatedEntrySource {
public:
    // Takes `plain` and `stream` (the kept deflate stream's bytes), which it frees with itself.
    // `name` is for the error text.
    DeflatedEntrySource(zip_source_t* plain, zip_source_t* stream,
                        const EntryCompression& compression, std::string name);
    ~DeflatedEntrySource();
    DeflatedEntrySource(const DeflatedEntrySource&) = delete;
    DeflatedEntrySource& operator=(const DeflatedEntrySource&) = delete;

    // A source that libzip may use until the archive is closed or discarded; this object must
    // outlive that.
    zip_source_t* source(zip_t* archive);

    // Why the entry could not be written, if it could not; empty otherwise.
    const std::string& failure() const { return failure_; }

private:
    static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd);
    zip_int64_t read(void* out, zip_uint64_t length);
    zip_int64_t stat(void* data, zip_uint64_t length);
    zip_int64_t passOn(zip_source_t* from);
    zip_int64_t fail(std::string why, int code);

    zip_source_t* plain_;
    zip_source_t* stream_;
    EntryCompression compression_;
    std::string name_;
    std::uint64_t copied_ = 0;
    zip_error_t error_;
    std::string failure_;
};

}  // namespace publisher
