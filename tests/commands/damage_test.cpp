// The check of an installation against its complete manifest on several threads: the same
// differences, with the same messages and in manifest order, as one thread checking the entries
// one after the other; a path leading out of the installation fails the whole check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/integrity/hash.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/commands/damage.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::writeFile;

class Damage : public testing_support::TempDirTest {
protected:
    fs::path root() const { return dir / "app"; }

    // Files of mixed sizes in a few folders, one of them larger than a hash block, each listed
    // in the manifest after its folder.
    manifest::Manifest install(int count) {
        manifest::Manifest complete;
        complete.HashAlgorithm = std::string(integrity::HASH_SHA256);
        for (int folder = 0; folder < 4; ++folder) {
            const std::string name = "f" + std::to_string(folder);
            fs::create_directories(root() / name);
            EXPECT_TRUE(complete.AddFile(root(), name));
            for (int i = folder; i < count; i += 4) {
                const std::string path = name + "/file" + std::to_string(i);
                const std::size_t size =
                    i == 5 ? (3u << 20) + 17 : static_cast<std::size_t>(i * 37);
                writeFile(root() / path, std::string(size, static_cast<char>('a' + i % 26)));
                EXPECT_TRUE(complete.AddFile(root(), path));
            }
        }
        return complete;
    }

    // What checking each entry in turn reports: the reference the threaded check must equal.
    std::vector<std::string> oneByOne(const manifest::Manifest& complete) {
        std::vector<std::string> found;
        for (const auto& entry : complete.FileEntries) {
            if (auto checked = complete.VerifyFile(root(), entry.Path()); !checked) {
                found.push_back(std::string(entry.Path()) + ": " + checked.error().message());
            }
        }
        return found;
    }

    static std::vector<std::string> listed(const std::vector<commands::Difference>& found) {
        std::vector<std::string> lines;
        for (const auto& d : found) lines.push_back(d.path + ": " + d.message);
        return lines;
    }
};

TEST_F(Damage, ThreadsReportTheDifferencesInManifestOrder) {
    const auto complete = install(240);
    for (unsigned workers : {1U, 2U, 8U}) {
        auto intact = commands::FindDamage(root(), complete, workers);
        ASSERT_TRUE(intact) << intact.error().message();
        EXPECT_TRUE(intact->empty()) << workers;
    }

    // Damage spread over the list: content, size, a missing file, a folder for a file, the large
    // file's last bytes, and a file that lost its write bit (a flags-only difference).
    writeFile(root() / "f1/file9", std::string(9 * 37, 'x'));
    writeFile(root() / "f2/file230", "short");
    fs::remove(root() / "f3/file7");
    fs::remove(root() / "f0/file100");
    fs::create_directories(root() / "f0/file100");
    writeFile(root() / "f1/file5", std::string((3u << 20) + 17, 'b'));
    fs::permissions(root() / "f3/file139", fs::perms::owner_write, fs::perm_options::remove);

    const auto expected = oneByOne(complete);
    ASSERT_EQ(expected.size(), 6u);
    for (unsigned workers : {1U, 2U, 8U}) {
        SCOPED_TRACE(workers);
        for (int round = 0; round < 3; ++round) {
            auto found = commands::FindDamage(root(), complete, workers);
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_EQ(listed(*found), expected);
            ASSERT_EQ(found->size(), expected.size());
            for (const auto& d : *found) EXPECT_EQ(d.modeOnly, d.path == "f3/file139") << d.path;
        }
    }
}

TEST_F(Damage, AnEntryLeadingOutsideFailsTheWholeCheck) {
    auto complete = install(40);
    writeFile(root() / "f1/file9", "changed");
    // Two entries that climb out, the earlier one named in the error whatever the threads do.
    complete.AddFileEntry(manifest::FileEntry("../outside-1", 1, integrity::HashBytes("x")));
    for (int i = 0; i < 30; ++i) {
        complete.AddFileEntry(manifest::FileEntry("f0/file0", 0, integrity::HashBytes("")));
    }
    complete.AddFileEntry(manifest::FileEntry("../outside-2", 1, integrity::HashBytes("x")));
    for (unsigned workers : {1U, 2U, 8U}) {
        auto found = commands::FindDamage(root(), complete, workers);
        ASSERT_FALSE(found) << workers;
        EXPECT_NE(found.error().message().find("outside-1"), std::string::npos)
            << found.error().message();
    }
}

}  // namespace
