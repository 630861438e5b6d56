#pragma once
// The key ceremony: a root key that only certifies (its public half is what zarn is built with,
// its secret half stays offline) and a repository key that signs, certified by the root key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace publisher {

struct KeyFiles {
    std::filesystem::path rootPublic;        // root.public.asc: configure zarn's build with it
    std::filesystem::path rootSecret;        // root.secret.asc: keep offline
    std::filesystem::path repositorySecret;  // repository.secret.asc: signs the repository
    std::filesystem::path repositoryPublic;  // public.gpg: published as _keys/public.gpg
};

// How long the root's certification of a repository key holds by default: a key stolen and
// never noticed stops being trusted within a year, and the yearly renewal (certify) is the one
// offline step with the root's secret half.
inline constexpr int DEFAULT_CERTIFICATION_DAYS = 365;
inline constexpr int MAX_CERTIFICATION_DAYS = 3650;

// Reads a certification period in days: 1 to MAX_CERTIFICATION_DAYS, or 0 for a certification
// that never ends.
core::Result<int> ParseCertificationDays(std::string_view text);

struct KeyRequest {
    std::filesystem::path out;
    std::string rootUserId = "Repository Root <root@zarn.invalid>";
    std::string repositoryUserId = "Repository <repository@zarn.invalid>";
    std::filesystem::path gpg{};  // found on PATH when empty
    // Encrypts both secret halves; without it they are written unprotected.
    std::optional<std::string> passphrase{};
    // Days the root's certification of the repository key holds; 0: it never ends.
    int certificationDays = DEFAULT_CERTIFICATION_DAYS;
};

// Generates both keys with librnp and certifies the repository key with gpg (this librnp has no
// certification call), in a temporary gpg home that is removed afterwards. Existing files are
// never overwritten; secret halves are written readable by the owner only, and encrypted with
// the passphrase when one is given.
core::Result<KeyFiles> MakeKeys(const KeyRequest& request);

// What gpg certifies with: the root's secret half (unlocked with the passphrase when it has
// one) and the repository's public key.
struct CertificationRequest {
    std::filesystem::path gpg;
    std::string rootSecretBlock;
    std::optional<std::string> rootPassphrase{};
    std::string repositoryPublicBlock;
    std::string repositoryFingerprint;
    int days = DEFAULT_CERTIFICATION_DAYS;  // 0: the certification never ends
};

struct Certified {
    std::string repositoryPublicBlock;  // with the new certification added
    std::string rootPublicBlock;        // the public half of the key that certified
};

// Adds a root certification to the repository's public key block, made by gpg in a home of its
// own, even when the root certified the key before (a renewal).
core::Result<Certified> CertifyWithGpg(const CertificationRequest& request);

// Adds the root's revocation of its certifications (signature type 0x30) to the repository's
// public key block, made by gpg in a home of its own; `days` is not used.
core::Result<Certified> RevokeCertificationWithGpg(const CertificationRequest& request);

// The gpg program: the given one, or the one on PATH.
core::Result<std::filesystem::path> GpgProgram(const std::filesystem::path& given);

}  // namespace publisher
