// The daemon's reading side: framing of received bytes into lines, Base64 decoding, the JSON
// reader with its nesting limit, the header, command and options readers, and the error codes.
// The writing side is checked against the reading side: any text sent as an error's detail comes
// back from the line intact (exactly, when it is ASCII).

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "zarn/daemon/errors.hpp"
#include "zarn/daemon/framing.hpp"
#include "zarn/daemon/incoming.hpp"
#include "zarn/daemon/json_fields.hpp"
#include "zarn/daemon/protocol.hpp"

namespace {

using namespace zarn_daemon;

void readMessage(std::string_view line) {
    auto bytes = DecodeLine(line);
    if (!bytes) return;
    auto json = ParseJson(*bytes);
    if (!json) return;
    if (!ReadHeader(*json)) return;
    auto command = ReadCommand(*json);
    if (!command) return;
    auto payload = ReadPayload(command->Data);
    if (!payload || !payload->Data) return;
    options::PatchOptions patch;
    (void)Read(*payload->Data, patch);
    options::LoginOptions login;
    (void)Read(*payload->Data, login);
    CancelPayload cancel;
    (void)Read(*payload->Data, cancel);
}

bool isAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Received in two pieces, as a stream may cut them.
    LineBuffer lines;
    lines.append(bytes.substr(0, size / 2));
    lines.append(bytes.substr(size / 2));
    for (;;) {
        auto line = lines.next();
        if (!line || !*line) break;
        fuzz::check((*line)->find('\n') == std::string::npos, "a line holds a line feed");
        fuzz::check((*line)->size() < MAX_LINE_BYTES, "a line longer than the limit");
        readMessage(**line);
    }
    if (auto last = lines.rest()) readMessage(*last);

    fuzz::check(!ParseError(bytes).empty(), "an error text without a code");

    std::string line = EncodeLine(ErrorMessage(NO_OP_ID, "internal-error", std::string(bytes)));
    fuzz::check(line.ends_with("\n"), "an outgoing line without its line feed");
    line.pop_back();
    auto decoded = DecodeLine(line);
    fuzz::check(decoded.has_value(), "an outgoing line that does not decode");
    auto json = ParseJson(*decoded);
    fuzz::check(json.has_value() && json->is_object(), "an outgoing message that does not read");
    fuzz::check((*json)["opId"] == NO_OP_ID && (*json)["Code"] == "internal-error",
                "an outgoing header that reads back differently");
    fuzz::check((*json)["Detail"].is_string(), "an outgoing detail that is no string");
    if (isAscii(bytes)) {
        fuzz::check((*json)["Detail"].get<std::string>() == bytes,
                    "an ASCII detail that reads back differently");
    }
    return 0;
}
