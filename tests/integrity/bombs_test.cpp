// Signature files and keys built to keep the verifier busy: they are refused by counting before
// a single signature is checked.

#include <gtest/gtest.h>

#include "common/integrity/packets.hpp"
#include "common/integrity/pgp.hpp"
#include "common/integrity/rnp_handles.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::readFile;

std::string fixture(const std::string& name) {
    return readFile(testing_support::fixturesDir() / "keys" / name);
}

std::string armour(const std::string& packets, const char* type) {
    integrity::rnp::Input input;
    integrity::rnp::Output output;
    EXPECT_EQ(
        rnp_input_from_memory(input.out(), reinterpret_cast<const std::uint8_t*>(packets.data()),
                              packets.size(), false),
        RNP_SUCCESS);
    EXPECT_EQ(rnp_output_to_memory(output.out(), 0), RNP_SUCCESS);
    EXPECT_EQ(rnp_enarmor(input.get(), output.get(), type), RNP_SUCCESS);
    std::uint8_t* buffer = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(rnp_output_memory_get_buf(output.get(), &buffer, &size, false), RNP_SUCCESS);
    return std::string(reinterpret_cast<const char*>(buffer), size);
}

std::string repeated(std::string_view bytes, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += bytes;
    return out;
}

// Valid signatures, each of which would pass: only their number is wrong.
TEST(SignatureBombs, SignatureFileWithTooManySignaturesIsRefused) {
    integrity::PGPVerifier verifier;
    ASSERT_TRUE(verifier.ReadKey(integrity::readerOf(fixture("repository.public.asc"))));
    const std::string document = fixture("document.txt");
    auto one = integrity::Dearmor(fixture("document.txt.binary.asc"));
    ASSERT_TRUE(one) << one.error().message();

    for (std::size_t count : {std::size_t{1}, integrity::MAX_SIGNATURES}) {
        const std::string signature = armour(repeated(*one, count), "signature");
        auto st = verifier.Verify(integrity::readerOf(document), integrity::readerOf(signature));
        EXPECT_TRUE(st) << count << ": " << st.error().message();
    }
    const std::string bomb = armour(repeated(*one, 5000), "signature");
    auto st = verifier.Verify(integrity::readerOf(document), integrity::readerOf(bomb));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "signature file holds 5000 signatures; at most 16 are accepted");
}

// The root's certification copied many times onto the user ID of the repository key.
TEST(SignatureBombs, KeyWithTooManyCertificationsIsRefused) {
    auto key = integrity::Dearmor(fixture("repository.public.asc"));
    ASSERT_TRUE(key) << key.error().message();
    auto packets = integrity::ReadPackets(*key);
    ASSERT_TRUE(packets) << packets.error().message();
    std::string bomb;
    bool afterUid = false;
    for (const auto& packet : *packets) {
        bomb += packet.bytes;
        if (packet.tag == 13) afterUid = true;  // the user ID
        if (afterUid && packet.tag == integrity::SIGNATURE_TAG) {
            bomb += repeated(packet.bytes, integrity::MAX_KEY_CERTIFICATIONS);
            afterUid = false;
        }
    }
    integrity::PGPVerifier verifier;
    ASSERT_TRUE(verifier.ReadKey(integrity::readerOf(armour(bomb, "public key"))));
    auto st = verifier.VerifyKey();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("certifications; at most 256 are accepted"),
              std::string::npos)
        << st.error().message();
}

// Packet headers of every length form; a sequence that does not add up is refused.
TEST(Packets, CountsSignaturePacketsOfEveryHeaderForm) {
    struct Case {
        std::string bytes;
        long count;  // -1: refused
    };
    const Case cases[] = {
        {"", 0},
        {std::string("\xc2\x01x", 3), 1},                    // new, one byte
        {std::string("\x88\x01x", 3), 1},                    // old, one byte
        {std::string("\x89\x00\x01x", 4), 1},                // old, two bytes
        {std::string("\xc2\xff\x00\x00\x00\x01x", 7), 1},    // new, four bytes
        {std::string("\xc2\xe0x\x01y", 5), 1},               // new, partial
        {std::string("\xcd\x01u\xc2\x01s\xc2\x01t", 9), 2},  // uid, two sigs
        {std::string("\x8b", 1) + "rest", 1},                // old, to the end
        {std::string("\xc2\x05x", 3), -1},                   // cut off
        {"plain text", -1},
    };
    for (const auto& c : cases) {
        auto count = integrity::CountSignaturePackets(c.bytes);
        if (c.count < 0) {
            EXPECT_FALSE(count) << c.bytes;
        } else {
            ASSERT_TRUE(count) << count.error().message();
            EXPECT_EQ(static_cast<long>(*count), c.count);
        }
    }
}

}  // namespace
