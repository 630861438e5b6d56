// A version with a file of several GiB: past 2^31 and 2^32 bytes, so that a size or offset kept
// in 32 bits would show, and far larger than the memory the publisher may take, so that reading
// it whole would show. The file is sparse: it costs no disk, only the reading.

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/manifest/manifest.hpp"
#include "tests/publisher/publish_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace publisher_test;
using testing_support::readFile;
using testing_support::writeFile;

constexpr std::int64_t GiB = std::int64_t{1} << 30;
constexpr std::int64_t BIG_SIZE = 4 * GiB + GiB / 2;

// Marks at the start, around 2^31 and 2^32 and at the end, the rest a hole.
void writeSparseFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::fstream out(path, std::ios::out | std::ios::binary);
    const std::pair<std::int64_t, std::string> marks[] = {{0, "first"},
                                                          {2 * GiB - 3, "across 2^31"},
                                                          {4 * GiB - 5, "across 2^32"},
                                                          {BIG_SIZE - 4, "last"}};
    for (const auto& [offset, text] : marks) {
        out.seekp(offset);
        out << text;
    }
    ASSERT_TRUE(out.good());
    out.close();
    ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(path)), BIG_SIZE);
}

// The SHA-256 of a file as openssl computes it, in the manifests' text form (URL-safe Base64).
std::string sha256Text(const fs::path& path) {
    const std::string command =
        "openssl dgst -sha256 -binary '" + path.string() + "' | basenc --base64url";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "";
    char text[64] = {};
    const std::size_t got = std::fread(text, 1, sizeof text, pipe);
    pclose(pipe);
    return got == 45 ? std::string(text, 44) : "";  // 44 characters and a line feed
}

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class LargeFileTest : public testing_support::TempDirTest {};

TEST_F(LargeFileTest, AVersionWithAFileOfSeveralGiBIsStreamed) {
    const fs::path version = dir / "v1.0";
    writeFile(version / "readme.txt", "small");
    writeSparseFile(version / "data" / "big.pak");
    const std::string expectedHash = sha256Text(version / "data" / "big.pak");
    ASSERT_EQ(expectedHash.size(), 44u);

    const fs::path repo = dir / "repo";
    auto r = publish(signedBy({"add-version", repo.string(), "1.0", version.string()}));
    ASSERT_EQ(r.code, 0) << r.err;

    auto complete = manifest::ParseText(readFile(repo / "1.0" / "complete" / "manifest"));
    ASSERT_TRUE(complete) << complete.error().message();
    auto big = complete->FindFileEntryByPath("data/big.pak");
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_EQ(big->Size, BIG_SIZE);
    EXPECT_EQ(big->Hash(), expectedHash);

    // The full patch holds it whole: the archive's entry in the patch manifest counts its
    // unpacked size (the files and the operations file).
    auto patch = manifest::ParseText(readFile(repo / "1.0" / "-1_to_1.0" / "manifest"));
    ASSERT_TRUE(patch) << patch.error().message();
    auto archive = patch->FindFileEntryByPath("-1_to_1.0.zip");
    ASSERT_TRUE(archive) << archive.error().message();
    EXPECT_GT(archive->UncompressedSize, BIG_SIZE + 5);
    EXPECT_LT(archive->UncompressedSize, BIG_SIZE + 4096);

    auto verified = publish({"verify", repo.string(), "--root", sandboxRootKey().string()});
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;

    // Read in blocks, never whole: the whole test process stays far below the file's size.
    EXPECT_LT(peakResidentKiB(), 1024 * 1024) << "peak resident KiB";
}

}  // namespace
