#pragma once
// A libzip source that hands the archive writer an entry already deflated with the settings that
// ChooseCompression picked, so that libzip copies the stream as it is instead of deflating the
// entry again with its own. The plain source under it (a file or a buffer) still gives the
// entry's time and attributes, as it does for a stored entry.

#include <zip.h>

#include <memory>
#include <string>

#include "publisher/entry_compression.hpp"

namespace publisher {

class DeflatingSource {
public:
    // Takes `plain`, which it frees with itself. The entry must be deflated (a memory level
    // chosen). `name` is for the error text.
    DeflatingSource(zip_source_t* plain, const EntryCompression& compression, std::string name);
    ~DeflatingSource();
    DeflatingSource(const DeflatingSource&) = delete;
    DeflatingSource& operator=(const DeflatingSource&) = delete;

    // A source that libzip may use until the archive is closed or discarded; this object must
    // outlive that.
    zip_source_t* source(zip_t* archive);

    // Why the entry could not be written, if it could not (its bytes changed since they were
    // measured, or deflate failed); empty otherwise.
    const std::string& failure() const { return failure_; }

private:
    static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd);
    zip_int64_t open();
    zip_int64_t read(unsigned char* out, zip_uint64_t length);
    void close();
    zip_int64_t fail(std::string why, int code);

    zip_source_t* plain_;
    EntryCompression compression_;
    std::string name_;
    struct Stream;
    std::unique_ptr<Stream> stream_;
    zip_error_t error_;
    std::string failure_;
};

}  // namespace publisher
