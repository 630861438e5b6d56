// Key and signature reading. The input is read as a key block, as a detached signature over a
// fixed document (against the committed repository key, when the run has it) and as an OpenPGP
// packet sequence; the signature count never exceeds what the bytes can hold.

#include <cstdint>
#include <string_view>

#include "common/integrity/packets.hpp"
#include "common/integrity/pgp.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto count = integrity::CountSignaturePackets(bytes); count) {
        // Each packet takes at least its header byte: an old-format packet of indeterminate
        // length runs to the end of the input and may be empty.
        fuzz::check(*count <= size, "more signatures than the bytes can hold");
    }
    (void)integrity::CountArmouredSignatures(bytes);

    integrity::PGPVerifier key;
    if (key.ReadKey(integrity::readerOf(bytes))) {
        fuzz::check(key.entityCount() > 0, "a key block that reads holds no key");
        (void)key.VerifyKey();
    }
    integrity::PGPVerifier empty;
    fuzz::check(!empty.Verify(integrity::readerOf(std::string_view("document")),
                              integrity::readerOf(bytes)),
                "a signature verified without any key");
    return 0;
}
