#pragma once
// Content hashes as manifests record them: the SHA-256 digest of a file's bytes in URL-safe
// Base64 with "=" padding (always 44 characters), and the check of a file against its recorded
// size and hash.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/integrity/reader.hpp"

namespace Botan {
class HashFunction;
}

namespace integrity {

// The one supported hash algorithm, by the name manifests use.
inline constexpr std::string_view HASH_SHA256 = "sha256";

// Hashes everything the reader yields, read in large blocks. Fails with
// "integrity.GenerateHash: Unsupported hash algorithm: <name>" unless hashName is exactly
// "sha256"; a read failure is returned as it is.
core::Result<std::string> GenerateHash(const Reader& reader, std::string_view hashName);

// The hash text of bytes already in memory (small metadata only; files are streamed).
std::string HashBytes(std::string_view data);

// The hash text of bytes that arrive in pieces, for content checked as it is written rather than
// read back afterwards.
class StreamHash {
public:
    StreamHash();
    ~StreamHash();
    StreamHash(StreamHash&&) noexcept;
    StreamHash& operator=(StreamHash&&) noexcept;

    void update(std::string_view bytes);
    // The hash text of everything given so far; the hash starts over afterwards.
    std::string finish();

private:
    std::unique_ptr<Botan::HashFunction> hash_;
};

// The digest of a hash text as lower-case hex digits; empty when the text is no hash text (not
// URL-safe Base64).
std::string HashHex(std::string_view hashText);

// Checks a file against its recorded size and hash: the size first (a file of the wrong size is
// not hashed), then the hash text by exact comparison. Open and size failures of the file helpers
// are returned as they are.
core::Status CheckFile(const std::filesystem::path& filePath, std::string_view expectedHash,
                       std::string_view hashName, std::int64_t expectedSize);

}  // namespace integrity
