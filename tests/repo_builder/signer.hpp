#pragma once
// Detached, ASCII-armoured OpenPGP signatures for test repositories, made with the committed test
// keys through librnp (no gpg home folder, no agent).

#include <filesystem>
#include <string>

#include "common/core/error.hpp"
#include "common/integrity/signer.hpp"

namespace repo_builder {

// The committed test keys.
std::filesystem::path keysDir();
std::filesystem::path repositorySecretKey();  // certified by the sandbox root
std::filesystem::path repositoryPublicKey();
std::filesystem::path uncertifiedPublicKey();  // carries only its own self-signatures
// The sandbox root public key, which certifies the repository key.
core::Result<std::string> sandboxRootKey();

// Signs files with one secret key, writing `file`.asc next to each file.
class Signer {
public:
    static core::Result<Signer> load(const std::filesystem::path& secretKeyFile);
    core::Status signFile(const std::filesystem::path& file) const;

private:
    explicit Signer(integrity::Signer signer) : signer_(std::move(signer)) {}
    integrity::Signer signer_;
};

}  // namespace repo_builder
