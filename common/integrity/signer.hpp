#pragma once
// Detached, ASCII-armoured OpenPGP signatures made with one secret key, and new key pairs. The
// key store lives in memory: no home folder, no agent, nothing written but what the caller asks.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace integrity {

class Signer {
public:
    ~Signer();
    Signer(Signer&&) noexcept;
    Signer& operator=(Signer&&) noexcept;

    // Loads the first key of an armoured secret key block that holds its secret half and may
    // sign. A key protected by a passphrase is unlocked with `passphrase`.
    static core::Result<Signer> load(const std::filesystem::path& secretKeyFile,
                                     const std::optional<std::string>& passphrase = std::nullopt);
    static core::Result<Signer> fromText(
        std::string_view secretKeyBlock,
        const std::optional<std::string>& passphrase = std::nullopt);

    // The armoured detached signature of a file (streamed) or of bytes in memory.
    core::Result<std::string> signFile(const std::filesystem::path& file) const;
    core::Result<std::string> signText(std::string_view data) const;

    // The signing key's fingerprint, upper-case hexadecimal.
    const std::string& fingerprint() const { return fingerprint_; }

private:
    Signer();
    struct Keys;  // librnp's key store and the signing key; its header stays inside this module
    std::unique_ptr<Keys> keys_;
    std::string fingerprint_;
};

// A key pair as armoured blocks.
struct KeyPair {
    std::string publicBlock;
    std::string secretBlock;
    std::string fingerprint;
};

enum class KeyUsage { Certify, Sign };

// Generates an unprotected EdDSA primary key with one user ID, allowed only the given use.
core::Result<KeyPair> GenerateKey(std::string_view userId, KeyUsage usage);

// The armoured secret key block with its secret keys encrypted under `passphrase`.
core::Result<std::string> ProtectSecretKey(std::string_view secretKeyBlock,
                                           std::string_view passphrase);

}  // namespace integrity
