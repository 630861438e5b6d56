#pragma once
// OpenPGP checks of the repository chain: the repository's public key must carry a
// certification by the root key built into the program, and the documents the repository
// publishes must carry detached signatures by that repository key.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/integrity/reader.hpp"

namespace integrity {

// A signature verifier: first the key is read, then data is verified against it.
class Verifier {
public:
    virtual ~Verifier() = default;
    virtual core::Status ReadKey(const Reader& key) = 0;
    virtual core::Status Verify(const Reader& input, const Reader& signature) = 0;
};

// The OpenPGP verifier. Its key ring holds the entities of one ASCII-armoured public key block.
// Verification never consults the user's own keyring or home folder: only the keys read here
// (and, for VerifyKey, the root key) take part. One verifier is used from one thread at a time.
class PGPVerifier : public Verifier {
public:
    // A verifier with an empty key ring, which accepts no signature.
    PGPVerifier();
    ~PGPVerifier() override;
    PGPVerifier(PGPVerifier&&) noexcept;
    PGPVerifier& operator=(PGPVerifier&&) noexcept;

    // Replaces the key ring with the entities of an ASCII-armoured public key block. On failure
    // the ring stays as it was.
    core::Status ReadKey(const Reader& key) override;

    // Checks an ASCII-armoured detached signature (binary or text) over the input's bytes
    // against the key ring: the signer must be a key of the ring that may sign.
    core::Status Verify(const Reader& input, const Reader& signature) override;

    // Checks that the ring holds exactly one entity and that one of its user IDs carries a
    // certification by the root key that chooseRootKey() names.
    core::Status VerifyKey() const;
    // The same check against a given armoured root key block.
    core::Status VerifyKeyWith(std::string_view rootKeyText) const;

    // The entities of the ring (primary keys).
    std::size_t entityCount() const;

private:
    struct KeyRing;  // librnp's key store; its header stays inside this module
    std::unique_ptr<KeyRing> ring_;
    std::string keyBlock_;  // the block the ring was read from
};

// Reads the key block at `absKeyPath` into a new verifier.
core::Result<PGPVerifier> NewPGPVerifier(const std::filesystem::path& absKeyPath);

// The armoured root key block: the replacement key when the build has one, otherwise the built-in
// sandbox or production key, chosen by the `sandbox` build setting. A setting that is not a
// boolean logs a warning and selects the sandbox key.
std::string chooseRootKey();
// The same choice from explicit settings.
std::string chooseRootKeyFor(std::string_view rootPublicKey, std::string_view sandboxSetting);

}  // namespace integrity
