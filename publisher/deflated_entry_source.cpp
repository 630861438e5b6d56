/*
 * Feeds libzip a finished deflate stream as the data of one zip entry. libzip drives it through a
 * single callback: opening resets the byte count, reading passes on bytes from the stream source
 * and checks the running total, and stat joins the plain source's metadata with the sizes and CRC
 * measured earlier. The helpers fail and passOn both fill one zip_error_t, which libzip fetches
 * with ZIP_SOURCE_ERROR after a command has returned -1.
 */
#include "publisher/deflated_entry_source.hpp"

namespace publisher {

DeflatedEntrySource::DeflatedEntrySource(zip_source_t* plain, zip_source_t* stream,
                                         const EntryCompression& compression, std::string name)
    : plain_(plain), stream_(stream), compression_(compression), name_(std::move(name)) {
    zip_error_init(&error_);
}

DeflatedEntrySource::~DeflatedEntrySource() {
    if (plain_ != nullptr) zip_source_free(plain_);
    if (stream_ != nullptr) zip_source_free(stream_);
    zip_error_fini(&error_);
}

// The source made here carries a bare pointer to this object as its user data, which the callback
// casts back.
zip_source_t* DeflatedEntrySource::source(zip_t* archive) {
    return zip_source_function(archive, &DeflatedEntrySource::callback, this);
}

// The first non-empty reason stays, so a later failure cannot replace it; the code in error_ is
// overwritten each time. Returns -1 so that a command can return the call's result directly.
zip_int64_t DeflatedEntrySource::fail(std::string why, int code) {
    if (failure_.empty()) failure_ = std::move(why);
    zip_error_set(&error_, code, 0);
    return -1;
}

// The error of a source below, as this source's own.
zip_int64_t DeflatedEntrySource::passOn(zip_source_t* from) {
    zip_error_set(&error_, zip_error_code_zip(zip_source_error(from)),
                  zip_error_code_system(zip_source_error(from)));
    return -1;
}

zip_int64_t DeflatedEntrySource::read(void* out, zip_uint64_t length) {
    const zip_int64_t n = zip_source_read(stream_, out, length);
    if (n < 0) return passOn(stream_);
    // With a deflatedSize of 1000, reads of 600, 400 and 0 pass; 600, 300 and 0 fail at the end
    // with 900; 600 and 500 fail at once with 1100. Too few bytes can be told only at the 0, since
    // a short total is normal until then.
    copied_ += static_cast<std::uint64_t>(n);
    // The headers carry the stream's measured size; a stream that is not that size any more
    // would make an entry that no reader accepts.
    if ((n == 0 && copied_ != compression_.deflatedSize) || copied_ > compression_.deflatedSize) {
        return fail("the deflated " + name_ + " changed while the patch was written",
                    ZIP_ER_CHANGED);
    }
    return n;
}

zip_int64_t DeflatedEntrySource::stat(void* data, zip_uint64_t length) {
    if (length < sizeof(zip_stat_t)) return fail("", ZIP_ER_INVAL);
    auto* st = static_cast<zip_stat_t*>(data);
    // The plain source's time; the rest says the data is deflated already.
    if (zip_source_stat(plain_, st) < 0) zip_stat_init(st);
    st->size = compression_.size;
    st->comp_size = compression_.deflatedSize;
    st->crc = compression_.crc;
    st->comp_method = ZIP_CM_DEFLATE;
    // Added with |= so that the bits of what the plain source filled in, such as the time, stay
    // set.
    st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    return sizeof(zip_stat_t);
}

zip_int64_t DeflatedEntrySource::callback(void* self, void* data, zip_uint64_t length,
                                          zip_source_cmd_t cmd) {
    auto* source = static_cast<DeflatedEntrySource*>(self);
    switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        case ZIP_SOURCE_OPEN:
            // Each open starts a new pass; a total left from an earlier one would make the stream
            // look too long.
            source->copied_ = 0;
            return zip_source_open(source->stream_) < 0 ? source->passOn(source->stream_) : 0;
        case ZIP_SOURCE_READ: return source->read(data, length);
        case ZIP_SOURCE_CLOSE: return zip_source_close(source->stream_) < 0 ? -1 : 0;
        case ZIP_SOURCE_STAT: return source->stat(data, length);
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES:
            if (length < sizeof(zip_file_attributes_t)) return source->fail("", ZIP_ER_INVAL);
            if (zip_source_get_file_attributes(source->plain_,
                                               static_cast<zip_file_attributes_t*>(data)) < 0) {
                return source->passOn(source->plain_);
            }
            return sizeof(zip_file_attributes_t);
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error_, data, length);
        case ZIP_SOURCE_FREE: return 0;  // the sources below go with this object
        default: return source->fail("", ZIP_ER_OPNOTSUPP);
    }
}

}  // namespace publisher
