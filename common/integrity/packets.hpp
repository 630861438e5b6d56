#pragma once
// Counting the signatures of a detached signature file before any of them is checked: every
// signature costs a public-key operation, so a file with thousands of them would keep the
// program busy for as long as the publisher likes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace integrity {

// The most signatures a detached signature file may hold; a repository signs with one key.
inline constexpr std::size_t MAX_SIGNATURES = 16;
// The most certifications the user IDs of a repository key may carry together.
inline constexpr std::size_t MAX_KEY_CERTIFICATIONS = 256;

inline constexpr unsigned SIGNATURE_TAG = 2;

// One OpenPGP packet: its tag and its bytes, header included.
struct Packet {
    unsigned tag = 0;
    std::string_view bytes;
    // The bytes after the header; empty for a packet sent in parts (only data packets are).
    std::string_view body;
};

// The packets of a binary OpenPGP packet sequence; fails when the headers do not fit together.
core::Result<std::vector<Packet>> ReadPackets(std::string_view packets);

// The binary packets of an ASCII-armoured block.
core::Result<std::string> Dearmor(std::string_view armoured);

// The number of signature packets in the OpenPGP packet sequence (binary, not armoured).
// Fails when the packet headers do not fit together.
core::Result<std::size_t> CountSignaturePackets(std::string_view packets);

// The same for an ASCII-armoured block, which is de-armoured first.
core::Result<std::size_t> CountArmouredSignatures(std::string_view armoured);

}  // namespace integrity
