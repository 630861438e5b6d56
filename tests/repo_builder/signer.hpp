#pragma once
// Detached, ASCII-armoured OpenPGP signatures for test repositories, made with the committed test
// keys through librnp (no gpg home folder, no agent).

#include <filesystem>
#include <memory>
#include <string>

#include "common/core/error.hpp"

namespace repo_builder {

// The committed test keys.
std::filesystem::path keysDir();
std::filesystem::path repositorySecretKey();  // certified by the sandbox root
std::filesystem::path repositoryPublicKey();
std::filesystem::path uncertifiedPublicKey();  // carries only its own self-signatures
// The sandbox root public key, which certifies the repository key.
core::Result<std::string> sandboxRootKey();

// Signs files with one secret key. The key is loaded once; signing many files reuses it.
class Signer {
public:
    static core::Result<Signer> load(const std::filesystem::path& secretKeyFile);

    // Writes `file`.asc next to `file`.
    core::Status signFile(const std::filesystem::path& file) const;

    Signer(Signer&&) noexcept;
    Signer& operator=(Signer&&) noexcept;
    ~Signer();

private:
    struct State;
    explicit Signer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace repo_builder
