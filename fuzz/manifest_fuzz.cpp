// The manifest reader: the stream and the text reader must agree, and a manifest that reads
// must write back to text that reads as the same manifest.

#include <cstdint>
#include <sstream>
#include <string>

#include "common/manifest/manifest.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto fromText = manifest::ParseText(text);
    std::istringstream stream(text);
    auto fromStream = manifest::Parse(&stream);
    fuzz::check(fromText.has_value() == fromStream.has_value(),
                "the text and the stream reader disagree on success");
    if (!fromText) {
        fuzz::check(fromText.error().message() == fromStream.error().message(),
                    "the text and the stream reader give different errors");
        return 0;
    }
    fuzz::check(*fromText == *fromStream, "the text and the stream reader read different entries");
    auto again = manifest::ParseText(fromText->String());
    fuzz::check(again.has_value(), "a composed manifest does not read");
    fuzz::check(*again == *fromText, "a composed manifest reads differently");
    return 0;
}
