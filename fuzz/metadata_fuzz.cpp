// The metadata document reader: a document that reads must write back and read the same.

#include <cstdint>
#include <string_view>

#include "common/repository/repository_info.hpp"
#include "fuzz/check.hpp"

// Decodes the bytes, encodes the result, decodes that text and encodes it once more, comparing the
// records and then the two texts. Input that does not decode is a normal end, not a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto metadata = repository::decodeRepositoryDocument(text);
    if (!metadata) return 0;
    auto written = repository::encodeRepositoryDocument(*metadata);
    fuzz::check(written.has_value(), "a document that reads cannot be written");
    auto again = repository::decodeRepositoryDocument(*written);
    fuzz::check(again.has_value(), "a written document does not read");
    fuzz::check(*again == *metadata, "a written document reads differently");
    // The first input may be laid out differently from the written text, so stability is measured
    // between the two written texts.
    auto twice = repository::encodeRepositoryDocument(*again);
    fuzz::check(twice.has_value() && *twice == *written, "writing is not stable");
    return 0;
}
