/*
 * Finds the user IDs of an OpenPGP key whose certification a given root key has withdrawn.
 * RootRevocations takes the root's public key from the first packet of its block, then walks the
 * packets of the other key in order and ties each signature to the user ID before it. Such a
 * signature passes through readRevocation, the time limit and checksOut, which rebuilds the signed
 * bytes for Botan to verify. The parsers read through Cursor and answer nullopt for short or
 * unsupported input, so a signature they cannot read is skipped. What they cut out are views, so
 * the packets must outlive them.
 */
#include "common/integrity/certification_revocation.hpp"

#include <exception>
#include <optional>

#include <botan/bigint.h>
#include <botan/ed25519.h>
#include <botan/hash.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>

#include "common/core/try.hpp"
#include "common/integrity/packets.hpp"

namespace integrity {

namespace {

constexpr unsigned PUBLIC_KEY_TAG = 6;
constexpr unsigned PUBLIC_SUBKEY_TAG = 14;
constexpr unsigned USER_ID_TAG = 13;
constexpr unsigned USER_ATTRIBUTE_TAG = 17;
constexpr unsigned CERTIFICATION_REVOCATION = 0x30;
constexpr unsigned CREATION_TIME_SUBPACKET = 2;
constexpr unsigned ALGORITHM_RSA = 1;
constexpr unsigned ALGORITHM_RSA_SIGN = 3;
constexpr unsigned ALGORITHM_EDDSA = 22;
// 1.3.6.1.4.1.11591.15.1, the curve Ed25519 as OpenPGP names it.
constexpr std::string_view ED25519_OID = "\x2B\x06\x01\x04\x01\xDA\x47\x0F\x01";

using Bytes = std::vector<std::uint8_t>;

// Reads from a packet body front to back; every read says whether the bytes were there.
class Cursor {
public:
    explicit Cursor(std::string_view data) : data_(data) {}
    std::optional<unsigned> byte() {
        if (at_ >= data_.size()) return std::nullopt;
        return static_cast<unsigned char>(data_[at_++]);
    }
    // Big-endian: the bytes 0x01 0x02 give 258. At most 8 bytes fit the result. After a failed
    // read the bytes before the gap stay consumed.
    std::optional<std::uint64_t> number(std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            auto b = byte();
            if (!b) return std::nullopt;
            value = (value << 8) | *b;
        }
        return value;
    }
    std::optional<std::string_view> take(std::size_t count) {
        // Compares with what is left rather than adding to at_, which a huge count could overflow.
        // at_ stays within the size, so the subtraction cannot wrap.
        if (count > data_.size() - at_) return std::nullopt;
        auto part = data_.substr(at_, count);
        at_ += count;
        return part;
    }
    // An OpenPGP multiprecision integer: its length in bits, then the bytes.
    std::optional<std::string_view> mpi() {
        auto bits = number(2);
        if (!bits) return std::nullopt;
        // Rounds up to whole bytes: 255 bits give (255 + 7) / 8 = 32 bytes, and 0 bits give an
        // empty view.
        return take((*bits + 7) / 8);
    }
    std::size_t position() const { return at_; }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Writes the low `bytes` bytes of the value, highest first: 258 in 2 bytes becomes 0x01 0x02.
void appendNumber(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The root's public key material, ready to check signatures with.
struct RootKey {
    // Decides which other fields are filled: ed25519 for EdDSA, n and e for the RSA kinds.
    unsigned algorithm = 0;
    Bytes ed25519;  // 32 bytes
    Botan::BigInt n, e;
};

std::optional<RootKey> readRootKey(std::string_view body) {
    Cursor in(body);
    // An empty optional also differs from 4, so an empty body ends here too. The four bytes
    // skipped are the key's creation time.
    if (in.byte() != 4u || !in.number(4)) return std::nullopt;  // version 4 keys only
    auto algorithm = in.byte();
    if (!algorithm) return std::nullopt;
    RootKey key;
    key.algorithm = *algorithm;
    if (key.algorithm == ALGORITHM_EDDSA) {
        auto oidLength = in.byte();
        if (!oidLength) return std::nullopt;
        auto oid = in.take(*oidLength);
        // The leading 0x40 takes 7 bits, so the point is stored as 7 + 256 = 263 bits, which mpi()
        // rounds up to 33 bytes.
        auto point = in.mpi();
        // The point is 0x40 followed by the 32 bytes of the public key.
        if (!oid || *oid != ED25519_OID || !point || point->size() != 33 || (*point)[0] != 0x40)
            return std::nullopt;
        key.ed25519 = bytesOf(point->substr(1));
        return key;
    }
    if (key.algorithm == ALGORITHM_RSA || key.algorithm == ALGORITHM_RSA_SIGN) {
        auto n = in.mpi();
        auto e = in.mpi();
        if (!n || !e) return std::nullopt;
        key.n = Botan::BigInt(reinterpret_cast<const std::uint8_t*>(n->data()), n->size());
        key.e = Botan::BigInt(reinterpret_cast<const std::uint8_t*>(e->data()), e->size());
        return key;
    }
    return std::nullopt;
}

// The names are Botan's own, used both to create a hash and inside the RSA padding name.
std::optional<std::string> hashName(unsigned algorithm) {
    switch (algorithm) {
        case 8: return "SHA-256";
        case 9: return "SHA-384";
        case 10: return "SHA-512";
        case 11: return "SHA-224";
        default: return std::nullopt;  // SHA-1 and older are not trusted to withdraw anything
    }
}

// The creation time among a signature's hashed subpackets.
std::optional<std::int64_t> creationTime(std::string_view subpackets) {
    Cursor in(subpackets);
    while (in.position() < subpackets.size()) {
        auto first = in.byte();
        if (!first) return std::nullopt;
        std::optional<std::uint64_t> length;
        if (*first < 192) {
            length = *first;
        } else if (*first < 255) {
            auto second = in.byte();
            // Two-byte form: 193 then 10 gives (1 << 8) + 10 + 192 = 458.
            if (second) length = ((*first - 192) << 8) + *second + 192;
        } else {
            length = in.number(4);
        }
        // The length counts the type byte, so zero would leave no content[0] to read below.
        if (!length || *length == 0) return std::nullopt;
        auto content = in.take(*length);
        if (!content) return std::nullopt;
        // The top bit of the type only marks the subpacket as critical, so it is masked off. Size
        // 5 is the type byte plus four bytes of time.
        if ((static_cast<unsigned char>((*content)[0]) & 0x7f) == CREATION_TIME_SUBPACKET &&
            content->size() == 5) {
            Cursor time(content->substr(1));
            // The size check guarantees the four bytes, so the optional is never empty here. The
            // time is unsigned seconds since 1970, and 64 bits keep dates after 2038 positive.
            return static_cast<std::int64_t>(*time.number(4));
        }
    }
    return std::nullopt;
}

struct ParsedRevocation {
    std::int64_t created = 0;
    std::string_view hashedPart;  // version up to the end of the hashed subpackets
    unsigned hashAlgorithm = 0;
    unsigned keyAlgorithm = 0;
    std::string_view first, second;  // the signature's integers (r and s, or the RSA value)
};

std::optional<ParsedRevocation> readRevocation(std::string_view body) {
    Cursor in(body);
    if (in.byte() != 4u || in.byte() != CERTIFICATION_REVOCATION) return std::nullopt;
    ParsedRevocation sig;
    auto keyAlgorithm = in.byte();
    auto hashAlgorithm = in.byte();
    auto hashedLength = in.number(2);
    if (!keyAlgorithm || !hashAlgorithm || !hashedLength) return std::nullopt;
    auto hashed = in.take(*hashedLength);
    if (!hashed) return std::nullopt;
    auto created = creationTime(*hashed);
    if (!created) return std::nullopt;
    sig.created = *created;
    // The 6 covers version, type, two algorithm bytes and the two-byte length: 10 bytes of
    // subpackets make a part of 16.
    sig.hashedPart = body.substr(0, 6 + *hashedLength);
    sig.keyAlgorithm = *keyAlgorithm;
    sig.hashAlgorithm = *hashAlgorithm;
    auto unhashedLength = in.number(2);
    // The unhashed subpackets are not covered by the signature, so nothing is taken from them. The
    // two bytes after them are the start of the digest, which the full check makes needless.
    if (!unhashedLength || !in.take(*unhashedLength) || !in.take(2)) return std::nullopt;
    auto first = in.mpi();
    if (!first) return std::nullopt;
    sig.first = *first;
    if (sig.keyAlgorithm == ALGORITHM_EDDSA) {
        auto second = in.mpi();
        if (!second) return std::nullopt;
        sig.second = *second;
    }
    return sig;
}

// An OpenPGP integer drops its leading zero bytes, so a 31-byte value gets one back to reach 32. A
// longer value comes out unshortened, hence the size check in checksOut before the call.
Bytes leftPadded(std::string_view value, std::size_t size) {
    Bytes out(size > value.size() ? size - value.size() : 0, 0);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Whether the root made the revocation over the key and the user ID. Library exceptions (a
// malformed RSA value, say) mean it did not.
bool checksOut(const RootKey& root, const ParsedRevocation& sig, std::string_view keyBody,
               std::string_view userId) {
    auto hash = hashName(sig.hashAlgorithm);
    // Equal algorithms also ensure that sig.second was read whenever the root is an EdDSA key.
    if (!hash || sig.keyAlgorithm != root.algorithm) return false;
    Bytes message;
    // The signed bytes are the key, the user ID, the hashed part and a trailer, in exactly this
    // order and framing. Any difference changes the digest and makes a genuine signature fail.
    message.push_back(0x99);
    appendNumber(message, keyBody.size(), 2);
    message.insert(message.end(), keyBody.begin(), keyBody.end());
    message.push_back(0xB4);
    appendNumber(message, userId.size(), 4);
    message.insert(message.end(), userId.begin(), userId.end());
    message.insert(message.end(), sig.hashedPart.begin(), sig.hashedPart.end());
    // The trailer ends with the hashed part's length in four bytes: 16 becomes 00 00 00 10.
    message.push_back(0x04);
    message.push_back(0xFF);
    appendNumber(message, sig.hashedPart.size(), 4);
    try {
        if (root.algorithm == ALGORITHM_EDDSA) {
            if (sig.first.size() > 32 || sig.second.size() > 32) return false;
            // OpenPGP's EdDSA signs the digest as its message, so the hashing happens here. In the
            // RSA branch the verifier hashes the message itself.
            auto digest = Botan::HashFunction::create_or_throw(*hash)->process(message);
            Bytes signature = leftPadded(sig.first, 32);
            Bytes s = leftPadded(sig.second, 32);
            signature.insert(signature.end(), s.begin(), s.end());
            const Botan::Ed25519_PublicKey key(root.ed25519);
            Botan::PK_Verifier verifier(key, "Pure");
            return verifier.verify_message(digest.data(), digest.size(), signature.data(),
                                           signature.size());
        }
        const Botan::RSA_PublicKey key(root.n, root.e);
        Botan::PK_Verifier verifier(key, "EMSA3(" + *hash + ")");
        const Bytes signature = bytesOf(sig.first);
        return verifier.verify_message(message.data(), message.size(), signature.data(),
                                       signature.size());
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Results follow packet order, and a user ID appears once for each revocation that checks out. A
// revocation made exactly at `latest` still counts.
core::Result<std::vector<CertificationRevocation>> RootRevocations(std::string_view keyBlock,
                                                                   std::string_view rootBlock,
                                                                   std::int64_t latest) {
    TRY_ASSIGN(auto rootPackets, ReadPackets(rootBlock));
    if (rootPackets.empty() || rootPackets.front().tag != PUBLIC_KEY_TAG)
        return core::fail("the root key block does not start with a public key");
    const auto root = readRootKey(rootPackets.front().body);
    if (!root) return std::vector<CertificationRevocation>{};  // a kind of key checked nowhere

    TRY_ASSIGN(auto packets, ReadPackets(keyBlock));
    if (packets.empty() || packets.front().tag != PUBLIC_KEY_TAG)
        return core::fail("the repository key block does not start with a public key");
    const std::string_view keyBody = packets.front().body;
    std::vector<CertificationRevocation> found;
    std::optional<std::string_view> userId;
    // One user ID stays current for all signatures after it, until another user ID replaces it or
    // a key, subkey or attribute packet clears it.
    for (const Packet& packet : packets) {
        if (packet.tag == USER_ID_TAG) {
            userId = packet.body;
        } else if (packet.tag == USER_ATTRIBUTE_TAG || packet.tag == PUBLIC_SUBKEY_TAG ||
                   packet.tag == PUBLIC_KEY_TAG) {
            userId.reset();  // what follows is not about a user ID
        } else if (packet.tag == SIGNATURE_TAG && userId) {
            auto sig = readRevocation(packet.body);
            if (sig && sig->created <= latest && checksOut(*root, *sig, keyBody, *userId))
                found.push_back({std::string(*userId), sig->created});
        }
    }
    return found;
}

}  // namespace integrity
