#pragma once
// The yearly offline step: the root's certification of the repository key is renewed with the
// root's secret half before it ends, and the renewed public key is then published with
// `sign REPO --key SECRET --public FILE`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/core/error.hpp"
#include "common/integrity/pgp.hpp"
#include "publisher/keys.hpp"

namespace publisher {

struct CertifyRequest {
    std::filesystem::path publicKey;   // the repository's public key; replaced by the renewed one
    std::filesystem::path rootSecret;  // root.secret.asc
    std::optional<std::string> passphrase{};  // of the root's secret half
    int days = DEFAULT_CERTIFICATION_DAYS;    // 0: the certification never ends
    std::filesystem::path gpg{};              // found on PATH when empty
};

// Adds a new root certification to the public key file and checks it before the file is
// replaced (atomically): the key must be the same one, certified by the root that signed.
// Returns the root's verdict on the renewed key (when the new certification ends).
core::Result<integrity::KeyCertification> Certify(const CertifyRequest& request);

struct RevocationRequest {
    std::filesystem::path root;               // the repository folder (its lock is held)
    std::filesystem::path revokedPublic;      // the key whose certification is withdrawn
    std::filesystem::path rootSecret;         // root.secret.asc
    std::optional<std::string> passphrase{};  // of the root's secret half
    std::filesystem::path gpg{};              // found on PATH when empty
};

struct Revocation {
    std::string fingerprint;  // of the revoked key
    // The revocation went out as the repository's key (the revoked key was the published one);
    // false when the repository publishes another key.
    bool published = false;
};

// The root's withdrawal of its certification of a key (a stolen one): the revocation is added
// to the key file and checked, and where the repository still publishes that key, the revoked
// block replaces it (through the journal), so that every installation that fetches it refuses
// the key from then on, also when it is served again without the revocation.
core::Result<Revocation> Revoke(const RevocationRequest& request);

// A month's notice: the renewal needs the root's secret half, which is kept offline.
inline constexpr std::int64_t CERTIFICATION_NOTICE_SECONDS = 30 * 24 * 3600;

// What verify says about a certification that ends within CERTIFICATION_NOTICE_SECONDS of
// `now` (in Unix seconds); none when it does not, or never ends.
std::optional<std::string> CertificationProblem(const integrity::PGPVerifier& key,
                                                std::string_view rootKeyText, std::int64_t now);

}  // namespace publisher
