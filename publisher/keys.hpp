#pragma once
// The key ceremony: a root key that only certifies (its public half is what zarn is built with,
// its secret half stays offline) and a repository key that signs, certified by the root key.

#include <filesystem>
#include <optional>
#include <string>

#include "common/core/error.hpp"

namespace publisher {

struct KeyFiles {
    std::filesystem::path rootPublic;        // root.public.asc: configure zarn's build with it
    std::filesystem::path rootSecret;        // root.secret.asc: keep offline
    std::filesystem::path repositorySecret;  // repository.secret.asc: signs the repository
    std::filesystem::path repositoryPublic;  // public.gpg: published as _keys/public.gpg
};

struct KeyRequest {
    std::filesystem::path out;
    std::string rootUserId = "Repository Root <root@zarn.invalid>";
    std::string repositoryUserId = "Repository <repository@zarn.invalid>";
    std::filesystem::path gpg{};  // found on PATH when empty
    // Encrypts both secret halves; without it they are written unprotected.
    std::optional<std::string> passphrase{};
};

// Generates both keys with librnp and certifies the repository key with gpg (this librnp has no
// certification call), in a temporary gpg home that is removed afterwards. Existing files are
// never overwritten; secret halves are written readable by the owner only, and encrypted with
// the passphrase when one is given.
core::Result<KeyFiles> MakeKeys(const KeyRequest& request);

// The repository's public key block with a certification by the root key added, made by gpg.
core::Result<std::string> CertifyWithGpg(const std::filesystem::path& gpg,
                                         const std::string& rootSecretBlock,
                                         const std::string& repositoryPublicBlock,
                                         const std::string& rootFingerprint,
                                         const std::string& repositoryFingerprint);

}  // namespace publisher
