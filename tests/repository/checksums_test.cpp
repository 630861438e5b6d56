// Checking the files of a downloaded folder against a manifest.

#include <gtest/gtest.h>

#include "common/integrity/hash.hpp"
#include "common/repository/repository_info.hpp"
#include "tests/support/temp_dir.hpp"

namespace repository {
namespace {

using testing_support::writeFile;

// Size and hash are both taken from `content`, so the entry matches a file written with the same
// text. Without the DIRECTORY flag it counts as a file to be checked.
manifest::FileEntry fileEntry(const std::string& path, std::string_view content) {
    manifest::FileEntry e;
    e.setPath(path);
    e.Size = static_cast<std::int64_t>(content.size());
    e.setHash(integrity::HashBytes(content));
    e.Flags = {{manifest::FileFlag::READ, true}, {manifest::FileFlag::WRITE, true}};
    return e;
}

manifest::FileEntry dirEntry(const std::string& path) {
    manifest::FileEntry e;
    e.setPath(path);
    e.Flags = {{manifest::FileFlag::DIRECTORY, true}};
    return e;
}

// Holds a folder that agrees with its manifest. The cases below change entries by index: 0 is the
// folder "sub", 1 is a.txt (5 bytes) and 2 is sub/b.bin (6 bytes), so the order set here must
// stay.
class VerifyChecksums : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        writeFile(dir / "1.1/1.0_to_1.1/a.txt", "alpha");
        writeFile(dir / "1.1/1.0_to_1.1/sub/b.bin", "bravo!");
        m.HashAlgorithm = "sha256";
        m.FileEntries = {dirEntry("sub"), fileEntry("a.txt", "alpha"),
                         fileEntry("sub/b.bin", "bravo!")};
    }
    // GetPatchPath has to yield 1.1/1.0_to_1.1, the folder that SetUp fills.
    core::Status verify() { return VerifyFileChecksums(m, GetPatchPath("1.0", "1.1"), dir.path()); }
    manifest::Manifest m;
};

TEST_F(VerifyChecksums, MatchingFolderPasses) {
    EXPECT_TRUE(verify());
}

TEST_F(VerifyChecksums, DirectoriesAreNotLookedAt) {
    // Neither the base folder nor the entries exist, and one path even leads outside, so this
    // passes only if folder entries are skipped before any path or disk check.
    m.FileEntries = {dirEntry("missing"), dirEntry("../outside")};
    EXPECT_TRUE(VerifyFileChecksums(m, "no/such/folder", dir / "nowhere"));
}

TEST_F(VerifyChecksums, FirstFailureInManifestOrder) {
    struct Case {
        std::string name;
        std::function<void(manifest::Manifest&)> change;
        std::string messageStart;
    };
    // Each change trips one check. "other!" has 6 bytes like "bravo!", so the size still fits and
    // only the hash differs.
    const Case cases[] = {
        {"size", [](manifest::Manifest& mf) { mf.FileEntries[1].Size = 4; },
         "integrity.checkFile: File size not correct. Expected 4, actual is 5"},
        {"hash",
         [](manifest::Manifest& mf) { mf.FileEntries[2].setHash(integrity::HashBytes("other!")); },
         "integrity.checkFile: File hash not correct."},
        {"order",
         [](manifest::Manifest& mf) {
             // Both files are now wrong. The hash error of entry 1 must win over the size error of
             // entry 2, so sizes are not checked for all files in a first pass.
             mf.FileEntries[1].setHash("first");
             mf.FileEntries[2].Size = 1;
         },
         "integrity.checkFile: File hash not correct. Expected 'first'"},
        {"algorithm", [](manifest::Manifest& mf) { mf.HashAlgorithm = "sha1"; },
         "integrity.GenerateHash: Unsupported hash algorithm: sha1"},
        {"missing", [](manifest::Manifest& mf) { mf.FileEntries.push_back(fileEntry("gone", "")); },
         "open "},
        {"outside",
         [](manifest::Manifest& mf) {
             mf.FileEntries.insert(mf.FileEntries.begin(), fileEntry("../../x", ""));
         },
         "path \"../../x\" leads out of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case edits the shared manifest, so it is put back at the end of the loop body.
        manifest::Manifest saved = m;
        c.change(m);
        auto status = verify();
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().message().starts_with(c.messageStart))
            << status.error().message();
        m = saved;
    }
}

}  // namespace
}  // namespace repository
