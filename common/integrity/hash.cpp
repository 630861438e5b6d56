#include "common/integrity/hash.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <botan/base64.h>
#include <botan/hash.h>
#include <botan/hex.h>

#include "common/core/page_buffer.hpp"
#include "common/core/try.hpp"
#include "common/files/files.hpp"

namespace integrity {

namespace {

// Large blocks keep the per-call cost of the reader and the hash small; the digest does not
// depend on the block size.
constexpr std::size_t HASH_BLOCK_SIZE = 1 << 20;
constexpr std::size_t SHA256_BYTES = 32;

// Ends the hash (which starts over afterwards) and gives its digest as text. The digest goes
// into an array of its own, not one from the library's locked pool.
std::string finishToText(Botan::HashFunction& hash) {
    std::array<std::uint8_t, SHA256_BYTES> digest;
    hash.final(digest.data());
    std::string text = Botan::base64_encode(digest.data(), digest.size());
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::unique_ptr<Botan::HashFunction> newSha256() {
    return Botan::HashFunction::create_or_throw("SHA-256");
}

}  // namespace

core::Result<std::string> GenerateHash(const Reader& reader, std::string_view hashName) {
    if (hashName != HASH_SHA256) {
        return core::fail("integrity.GenerateHash: Unsupported hash algorithm: {}", hashName);
    }
    // One block and one hash per thread for all its files: a check of many small files would
    // otherwise allocate (and on some allocators map and unmap) a fresh block for each, and a
    // hash's state comes from the library's locked memory pool, whose one lock the threads of a
    // parallel check would queue for.
#ifdef _WIN32
    // MinGW runs thread_local destructors after the thread's heap state is gone (a crash at
    // thread exit under Wine), so there each call has its own.
    const core::PageBuffer block(HASH_BLOCK_SIZE);
    const auto hash = newSha256();
#else
    thread_local const core::PageBuffer block(HASH_BLOCK_SIZE);
    thread_local const auto hash = newSha256();
    hash->clear();  // a call that failed halfway left its bytes in it
#endif
    for (;;) {
        TRY_ASSIGN(auto count, reader(block.data<std::uint8_t>(), block.size()));
        if (count == 0) break;
        hash->update(block.data<std::uint8_t>(), count);
    }
    return finishToText(*hash);
}

std::string HashBytes(std::string_view data) {
    auto hash = newSha256();
    hash->update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    return finishToText(*hash);
}

StreamHash::StreamHash() : hash_(newSha256()) {}
StreamHash::~StreamHash() = default;
StreamHash::StreamHash(StreamHash&&) noexcept = default;
StreamHash& StreamHash::operator=(StreamHash&&) noexcept = default;

void StreamHash::update(std::string_view bytes) {
    hash_->update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string StreamHash::finish() {
    return finishToText(*hash_);
}

std::string HashHex(std::string_view hashText) {
    std::string standard(hashText);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    try {
        return Botan::hex_encode(Botan::base64_decode(standard), false);
    } catch (const std::exception&) {
        return {};
    }
}

core::Status CheckFile(const std::filesystem::path& filePath, std::string_view expectedHash,
                       std::string_view hashName, std::int64_t expectedSize) {
    TRY_ASSIGN(auto file, files::Open(filePath));
    TRY_ASSIGN(auto info, files::Stat(file.path()));
    const auto actualSize = static_cast<std::int64_t>(info.size);
    if (actualSize != expectedSize) {
        return core::fail("integrity.checkFile: File size not correct. Expected {}, actual is {}",
                          expectedSize, actualSize);
    }
    TRY_ASSIGN(auto actualHash, GenerateHash(readerOf(file), hashName));
    if (actualHash != expectedHash) {
        return core::fail(
            "integrity.checkFile: File hash not correct. Expected '{}', actual is '{}'",
            expectedHash, actualHash);
    }
    return {};
}

}  // namespace integrity
