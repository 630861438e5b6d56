#pragma once
// OpenPGP checks of the repository chain: the repository's public key must carry a
// certification by the root key built into the program, and the documents the repository
// publishes must carry detached signatures by that repository key.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/integrity/reader.hpp"

namespace integrity {

// How the root key stands to a repository key, judged at the current clock (plus the allowed
// skew for signature times).
enum class KeyTrust {
    Certified,             // a root certification holds
    NotCertified,          // no root certification, or only damaged ones
    CertificationEnded,    // the root's certification has run out
    CertificationRevoked,  // the root withdrew its certification
    KeyRevoked,            // the key revoked itself
    KeyExpired,            // the key's own validity has ended
};

struct KeyCertification {
    std::string fingerprint;  // the repository key's primary key, upper-case hex
    KeyTrust trust = KeyTrust::NotCertified;
    // Creation of the newest root certification that holds (Certified only).
    std::int64_t certifiedAt = 0;
    // When that certification runs out; none when it does not. For CertificationEnded, when the
    // newest one ran out.
    std::optional<std::int64_t> certificationEnds;
    // When the key itself expires (or expired); none when it does not.
    std::optional<std::int64_t> keyExpires;

    // The error for a key that is not Certified: the root key is not trusted for it.
    core::Status problem() const;
};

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
    // How the root key stands to the ring's one entity. An error only for blocks that cannot be
    // judged at all (no single entity, a root block that does not read); every verdict on the
    // key itself is in the result, so a caller can remember a revoked key by its fingerprint.
    core::Result<KeyCertification> ExamineKeyWith(std::string_view rootKeyText) const;
    // The primary key's fingerprint of the ring's first entity; empty for an empty ring.
    std::string fingerprint() const;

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
