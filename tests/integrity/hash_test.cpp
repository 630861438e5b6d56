#include "common/integrity/hash.hpp"

#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::TempDirTest;
using testing_support::writeFile;

// The reference hash text of a file, computed by the openssl and basenc command-line tools.
std::string referenceHash(const std::filesystem::path& path) {
    // The digest leaves openssl as 32 raw bytes and basenc turns it into text; the quotes keep
    // spaces in the path from splitting the argument.
    const std::string command =
        "openssl dgst -sha256 -binary '" + path.string() + "' | basenc --base64url";
    FILE* pipe = popen(command.c_str(), "r");
    // An empty result makes the caller's length check fail, which reports the tools as unusable.
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Deterministic content of any length: every byte value occurs, so that the Base64 text of some
// digests needs the characters that differ between the two alphabets.
std::string content(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    unsigned state = seed;
    for (auto& c : text) {
        // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on every run.
        // The byte is taken from bit 16 upwards, as the low bits of such a generator repeat after
        // short periods.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return text;
}

class GenerateHashTest : public TempDirTest, public ::testing::WithParamInterface<std::size_t> {};

// Sizes around the block sizes of the reader and of SHA-256, and one spanning several large blocks.
INSTANTIATE_TEST_SUITE_P(Sizes, GenerateHashTest,
                         ::testing::Values(0, 1, 55, 56, 64, 1023, 1024, 1025, (1u << 20) - 1,
                                           (3u << 20) + 7));

TEST_P(GenerateHashTest, MatchesOpensslOnFilesStreamsAndMemory) {
    const std::string data = content(GetParam(), static_cast<unsigned>(GetParam()));
    const auto path = dir / "data.bin";
    writeFile(path, data);
    const std::string expected = referenceHash(path);
    ASSERT_EQ(expected.size(), 44u) << "openssl/basenc not usable";

    auto file = files::Open(path);
    ASSERT_TRUE(file) << file.error().message();
    auto fromFile = integrity::GenerateHash(integrity::readerOf(*file), "sha256");
    ASSERT_TRUE(fromFile) << fromFile.error().message();
    EXPECT_EQ(*fromFile, expected);

    std::istringstream stream(data);
    auto fromStream = integrity::GenerateHash(integrity::readerOf(stream), "sha256");
    ASSERT_TRUE(fromStream);
    EXPECT_EQ(*fromStream, expected);

    EXPECT_EQ(integrity::HashBytes(data), expected);

    // In uneven pieces, and again after finish started it over.
    integrity::StreamHash pieces;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t at = 0; at < data.size(); at += 1 + at % 7) {
            pieces.update(std::string_view(data).substr(at, 1 + at % 7));
        }
        EXPECT_EQ(pieces.finish(), expected);
    }
}

// Over many inputs the URL-safe alphabet shows: never "+" or "/", and "-" and "_" do occur.
TEST(HashText, UsesTheUrlSafeAlphabetWithPadding) {
    bool sawDash = false;
    bool sawUnderscore = false;
    // Some 200 texts of 43 digits give each of the 64 characters over a hundred chances to appear.
    // The content is fixed by its seed, so the outcome does not vary between runs.
    for (unsigned i = 0; i < 200; ++i) {
        const std::string text = integrity::HashBytes(content(i, i + 1));
        ASSERT_EQ(text.size(), 44u);
        // The last group holds only 2 of the 32 bytes, as 32 = 10 * 3 + 2, so exactly one "="
        // fills it.
        EXPECT_EQ(text.back(), '=');
        EXPECT_EQ(text.find_first_of("+/"), std::string::npos) << text;
        sawDash |= text.find('-') != std::string::npos;
        sawUnderscore |= text.find('_') != std::string::npos;
    }
    EXPECT_TRUE(sawDash);
    EXPECT_TRUE(sawUnderscore);
}

// The hex form names partial downloads; it must be the digest's, whatever the URL-safe alphabet
// put into the text.
TEST(HashText, HexDigitsOfTheDigest) {
    struct Case {
        std::string text;
        std::string hex;
    };
    // The first four characters "ungW" carry the first three bytes, ba 78 16. Text that is no hash
    // gives an empty string instead of an error.
    const Case cases[] = {
        {integrity::HashBytes("abc"),  // "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0="
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {integrity::HashBytes(""),
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"not a hash!", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(integrity::HashHex(c.text), c.hex) << c.text;
}

TEST(GenerateHash, RejectsEveryNameButLowerCaseSha256) {
    // The name is neither trimmed nor folded to lower case: "sha256 " with its trailing space is
    // refused like "SHA256".
    for (const char* name : {"SHA256", "sha1", "Sha256", "sha256 ", "sha-256", ""}) {
        std::istringstream stream("data");
        auto hash = integrity::GenerateHash(integrity::readerOf(stream), name);
        ASSERT_FALSE(hash) << name;
        EXPECT_EQ(hash.error().message(),
                  std::string("integrity.GenerateHash: Unsupported hash algorithm: ") + name);
    }
}

TEST(GenerateHash, ReturnsTheReadersFailure) {
    int calls = 0;
    const integrity::Reader failing = [&calls](void*,
                                               std::size_t size) -> core::Result<std::size_t> {
        if (++calls == 1) return size;  // one full block of whatever is in the buffer
        return core::fail("read /x: input/output error");
    };
    auto hash = integrity::GenerateHash(failing, "sha256");
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message(), "read /x: input/output error");

    // The bytes the failed call took count for nothing in the next one on the same thread.
    std::istringstream stream("data");
    EXPECT_EQ(integrity::GenerateHash(integrity::readerOf(stream), "sha256"),
              integrity::HashBytes("data"));
}

struct CheckCase {
    const char* name;
    std::string fileContent;
    std::string expectedHash;   // "" stands for the true hash of fileContent
    std::int64_t expectedSize;  // -1 stands for the true size
    std::string hashName;
    std::string message;  // "" for success; "<hash>" is replaced by the true hash
};

class CheckFileTest : public TempDirTest, public ::testing::WithParamInterface<CheckCase> {};

// A well-formed hash of other content, so that only the comparison can refuse it.
const std::string OTHER = integrity::HashBytes("other");

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckFileTest,
    ::testing::Values(
        CheckCase{"Matching", "hello world", "", -1, "sha256", ""},
        CheckCase{"EmptyFile", "", "", -1, "sha256", ""},
        CheckCase{"SameSizeOtherContent", "hello world", OTHER, -1, "sha256",
                  "integrity.checkFile: File hash not correct. Expected '" + OTHER +
                      "', actual is '<hash>'"},
        CheckCase{"WrongSizeEvenWithMatchingHash", "hello world", "", 12, "sha256",
                  "integrity.checkFile: File size not correct. Expected 12, actual is 11"},
        CheckCase{"NegativeSize", "abc", "", -5, "sha256",
                  "integrity.checkFile: File size not correct. Expected -5, actual is 3"},
        CheckCase{"UnsupportedAlgorithm", "abc", "", -1, "md5",
                  "integrity.GenerateHash: Unsupported hash algorithm: md5"},
        CheckCase{"HashComparedExactly", "abc", "lowercase-differs", -1, "sha256",
                  "integrity.checkFile: File hash not correct. Expected 'lowercase-differs', "
                  "actual is '<hash>'"}),
    [](const auto& info) { return std::string(info.param.name); });

// The row with 12 for 11 bytes carries the true hash, so only the size check can refuse it. The
// "md5" row has the right size and so gets past that check to the algorithm name.
TEST_P(CheckFileTest, ChecksSizeThenHash) {
    const CheckCase& c = GetParam();
    const auto path = dir / "file";
    writeFile(path, c.fileContent);
    const std::string trueHash = integrity::HashBytes(c.fileContent);
    const std::string expectedHash = c.expectedHash.empty() ? trueHash : c.expectedHash;
    // Only -1 is a marker; -5 goes to CheckFile as it is and must be refused like any wrong size.
    const std::int64_t size =
        c.expectedSize == -1 ? static_cast<std::int64_t>(c.fileContent.size()) : c.expectedSize;

    auto status = integrity::CheckFile(path, expectedHash, c.hashName, size);
    if (c.message.empty()) {
        EXPECT_TRUE(status) << status.error().message();
        return;
    }
    ASSERT_FALSE(status);
    std::string message = c.message;
    // The 6 is the length of "<hash>". The true hash is put in here because the table rows do not
    // hold it.
    if (auto at = message.find("<hash>"); at != std::string::npos) message.replace(at, 6, trueHash);
    EXPECT_EQ(status.error().message(), message);
}

TEST_F(TempDirTest, CheckFileOnAMissingFileReturnsTheOpenFailure) {
    // Hash and size are those of an empty file, so a missing file taken for an empty one would
    // pass.
    auto status = integrity::CheckFile(dir / "missing", integrity::HashBytes(""), "sha256", 0);
    ASSERT_FALSE(status);
    EXPECT_TRUE(files::isNotExist(status.error())) << status.error().message();
    // The failure to open comes back without a prefix from the integrity functions.
    EXPECT_EQ(status.error().message().find("integrity."), std::string::npos)
        << status.error().message();
}

}  // namespace
