/*
 * Deflates one entry while libzip reads it, and checks at the end that the plain bytes were still
 * the ones measured before. Opening creates a Stream, reading pulls plain blocks through zlib into
 * libzip's buffer, and closing drops the Stream, so a reopened source starts from nothing. Stat
 * announces the sizes and CRC from compression_ before the data has been produced, which is why
 * the final check exists.
 */
#include "publisher/deflating_source.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace publisher {

namespace {

// Small enough that a block's length fits zlib's uInt counters, to which read casts it.
constexpr std::size_t BLOCK_SIZE = 256 * 1024;

}  // namespace

// The state of one pass over the plain source: the zlib stream, the input block it still points
// into, and the running size and CRC of the plain bytes.
struct DeflatingSource::Stream {
    z_stream z{};
    // Set after zlib's start succeeded, so the destructor ends only a stream that was really
    // begun.
    bool started = false;
    bool inputEnded = false;
    bool finished = false;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t bytesIn = 0;
    std::vector<unsigned char> input = std::vector<unsigned char>(BLOCK_SIZE);

    ~Stream() {
        if (started) deflateEnd(&z);
    }
};

DeflatingSource::DeflatingSource(zip_source_t* plain, const EntryCompression& compression,
                                 std::string name)
    : plain_(plain), compression_(compression), name_(std::move(name)) {
    zip_error_init(&error_);
}

DeflatingSource::~DeflatingSource() {
    stream_.reset();
    if (plain_ != nullptr) zip_source_free(plain_);
    zip_error_fini(&error_);
}

zip_source_t* DeflatingSource::source(zip_t* archive) {
    return zip_source_function(archive, &DeflatingSource::callback, this);
}

// Keeps the first non-empty reason for failure(), while libzip gets the latest code through
// error_.
zip_int64_t DeflatingSource::fail(std::string why, int code) {
    if (failure_.empty()) failure_ = std::move(why);
    zip_error_set(&error_, code, 0);
    return -1;
}

// The plain source is opened first, as read draws from it. The memory level is dereferenced
// without a test, so an entry chosen to be stored must not come here.
zip_int64_t DeflatingSource::open() {
    if (zip_source_open(plain_) < 0) {
        zip_error_set(&error_, zip_error_code_zip(zip_source_error(plain_)),
                      zip_error_code_system(zip_source_error(plain_)));
        return -1;
    }
    stream_ = std::make_unique<Stream>();
    if (StartEntryDeflate(stream_->z, *compression_.memoryLevel) != Z_OK) {
        return fail("deflating " + name_ + ": cannot start", ZIP_ER_INTERNAL);
    }
    stream_->started = true;
    return 0;
}

// Fills the buffer as far as it can: the loop stops when the buffer is full or the deflate stream
// has ended. What zlib still holds then comes out in the next call, so one input block may serve
// several reads and one read may take several blocks.
zip_int64_t DeflatingSource::read(unsigned char* out, zip_uint64_t length) {
    Stream& s = *stream_;
    if (s.finished) return 0;
    // avail_out is a uInt, so a larger request is cut down; libzip gets fewer bytes than it asked
    // for and reads again.
    const auto room = static_cast<uInt>(std::min<zip_uint64_t>(length, UINT_MAX));
    s.z.next_out = out;
    s.z.avail_out = room;
    while (s.z.avail_out > 0 && !s.finished) {
        // Refills only once zlib has used up the block, because next_in points into s.input and a
        // new read would overwrite bytes not yet deflated.
        if (s.z.avail_in == 0 && !s.inputEnded) {
            const zip_int64_t n = zip_source_read(plain_, s.input.data(), s.input.size());
            if (n < 0) {
                zip_error_set(&error_, zip_error_code_zip(zip_source_error(plain_)),
                              zip_error_code_system(zip_source_error(plain_)));
                return -1;
            }
            // A read of 0 bytes marks the end, not a short one. The lines below then add nothing
            // to the CRC or the size and leave zlib without input.
            s.inputEnded = n == 0;
            s.crc = crc32(s.crc, s.input.data(), static_cast<uInt>(n));
            s.bytesIn += static_cast<std::uint64_t>(n);
            s.z.next_in = s.input.data();
            s.z.avail_in = static_cast<uInt>(n);
        }
        // Once the input has ended, each further call must keep passing Z_FINISH until
        // Z_STREAM_END, even across several reads when the buffer is too small for the rest.
        const int status = deflate(&s.z, s.inputEnded ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_ERROR) return fail("deflating " + name_, ZIP_ER_INTERNAL);
        s.finished = status == Z_STREAM_END;
    }
    // The headers carry the size and CRC measured before; bytes that differ now would make an
    // entry that no reader accepts.
    if (s.finished &&
        (s.bytesIn != compression_.size || static_cast<std::uint32_t>(s.crc) != compression_.crc)) {
        // Found only after the last plain byte, when earlier parts of the stream have already gone
        // to libzip; the error is what keeps the entry from being completed.
        return fail(name_ + " changed while the patch was written", ZIP_ER_CHANGED);
    }
    return static_cast<zip_int64_t>(room - s.z.avail_out);
}

void DeflatingSource::close() {
    stream_.reset();
    zip_source_close(plain_);
}

zip_int64_t DeflatingSource::callback(void* self, void* data, zip_uint64_t length,
                                      zip_source_cmd_t cmd) {
    auto* source = static_cast<DeflatingSource*>(self);
    switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        case ZIP_SOURCE_OPEN: return source->open();
        case ZIP_SOURCE_READ: return source->read(static_cast<unsigned char*>(data), length);
        case ZIP_SOURCE_CLOSE: source->close(); return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) return source->fail("", ZIP_ER_INVAL);
            auto* st = static_cast<zip_stat_t*>(data);
            // The plain source's time; the rest says the data is deflated already.
            if (zip_source_stat(source->plain_, st) < 0) zip_stat_init(st);
            st->size = source->compression_.size;
            st->comp_size = source->compression_.deflatedSize;
            st->crc = source->compression_.crc;
            st->comp_method = ZIP_CM_DEFLATE;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            if (length < sizeof(zip_file_attributes_t)) return source->fail("", ZIP_ER_INVAL);
            if (zip_source_get_file_attributes(source->plain_,
                                               static_cast<zip_file_attributes_t*>(data)) < 0) {
                return -1;
            }
            return sizeof(zip_file_attributes_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error_, data, length);
        case ZIP_SOURCE_FREE: return 0;  // the plain source is freed with this object
        default: return source->fail("", ZIP_ER_OPNOTSUPP);
    }
}

}  // namespace publisher
