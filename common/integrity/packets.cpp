/*
 * Splits a binary OpenPGP sequence into packets by walking the headers, without interpreting the
 * bodies, and counts signatures on top of that walk. Armoured text is first decoded by librnp and
 * then takes the same path. The packets are views into the caller's bytes, which must outlive
 * them. A header or length that does not fit the data fails the whole walk, so no partial list
 * comes back.
 */
#include "common/integrity/packets.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/try.hpp"
#include "common/integrity/rnp_handles.hpp"

namespace integrity {

namespace {

// Reads a new-format body length at `at`; partial lengths say only how much of the body follows
// before the next length.
struct Length {
    std::uint64_t value = 0;
    bool partial = false;
};

core::Result<Length> newFormatLength(std::string_view data, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    if (at >= data.size()) return core::fail("OpenPGP packet length cut off");
    unsigned first = byte(at++);
    if (first < 192) return Length{first, false};
    if (first < 224) {
        if (at >= data.size()) return core::fail("OpenPGP packet length cut off");
        // Continues where the one-byte form stops: 192, 0 gives 192, and 193, 10 gives 256 + 10 +
        // 192 = 458.
        return Length{((first - 192) << 8) + byte(at++) + 192u, false};
    }
    if (first == 255) {
        if (at + 4 > data.size()) return core::fail("OpenPGP packet length cut off");
        std::uint64_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | byte(at++);
        return Length{value, false};
    }
    // First bytes 224 to 254 carry a power of two in their low five bits: 225 means 2 bytes, 254
    // means 2^30.
    return Length{1ULL << (first & 0x1f), true};
}

}  // namespace

core::Result<std::vector<Packet>> ReadPackets(std::string_view data) {
    std::vector<Packet> packets;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t begin = at;
        unsigned header = static_cast<unsigned char>(data[at++]);
        if ((header & 0x80) == 0) return core::fail("not an OpenPGP packet header");
        unsigned tag = 0;
        std::uint64_t length = 0;
        bool inParts = false;
        if (header & 0x40) {
            tag = header & 0x3f;
            auto part = newFormatLength(data, at);
            if (!part) return std::unexpected(part.error());
            // Skips each part and reads the length right behind it, until one that is not partial
            // gives the size of the last part.
            while (part->partial) {
                inParts = true;
                // `at` never passes the end, so this subtraction cannot wrap, while adding a large
                // length to `at` might.
                if (part->value > data.size() - at) return core::fail("OpenPGP packet cut off");
                at += part->value;
                part = newFormatLength(data, at);
                if (!part) return std::unexpected(part.error());
            }
            length = part->value;
        } else {
            // The old format keeps the tag in the middle bits: 0x89 gives tag 2 and type 1, hence
            // two length bytes.
            tag = (header >> 2) & 0x0f;
            unsigned type = header & 3;
            if (type == 3) {
                length = data.size() - at;  // runs to the end
            } else {
                std::size_t bytes = std::size_t{1} << type;
                if (at + bytes > data.size()) return core::fail("OpenPGP packet length cut off");
                for (std::size_t i = 0; i < bytes; ++i)
                    length = (length << 8) | static_cast<unsigned char>(data[at++]);
            }
        }
        if (length > data.size() - at) return core::fail("OpenPGP packet cut off");
        // A body in parts has length bytes between them, so no single view could hold it alone.
        const std::string_view body = inParts ? std::string_view() : data.substr(at, length);
        at += length;
        packets.push_back(Packet{tag, data.substr(begin, at - begin), body});
    }
    return packets;
}

core::Result<std::size_t> CountSignaturePackets(std::string_view data) {
    TRY_ASSIGN(auto packets, ReadPackets(data));
    std::size_t count = 0;
    for (const Packet& packet : packets) count += packet.tag == SIGNATURE_TAG ? 1 : 0;
    return count;
}

core::Result<std::string> Dearmor(std::string_view armoured) {
    rnp::Input input;
    auto ok = rnp::check(
        rnp_input_from_memory(input.out(), reinterpret_cast<const std::uint8_t*>(armoured.data()),
                              armoured.size(), false),
        "rnp_input_from_memory");
    if (!ok) return std::unexpected(ok.error());
    rnp::Output output;
    ok = rnp::check(rnp_output_to_memory(output.out(), 0), "rnp_output_to_memory");
    if (!ok) return std::unexpected(ok.error());
    ok = rnp::check(rnp_dearmor(input.get(), output.get()), "rnp_dearmor");
    if (!ok) return std::unexpected(ok.error());
    std::uint8_t* buffer = nullptr;
    std::size_t size = 0;
    ok = rnp::check(rnp_output_memory_get_buf(output.get(), &buffer, &size, false),
                    "rnp_output_memory_get_buf");
    if (!ok) return std::unexpected(ok.error());
    // The buffer still belongs to `output`, which is freed on return, so the bytes are copied.
    return std::string(reinterpret_cast<const char*>(buffer), size);
}

core::Result<std::size_t> CountArmouredSignatures(std::string_view armoured) {
    TRY_ASSIGN(auto packets, Dearmor(armoured));
    return CountSignaturePackets(packets);
}

}  // namespace integrity
