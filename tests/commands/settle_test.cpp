// The walk over an installation once a patch or a repair has put its files in place: every
// regular file gets its entry's permission bits and the links among the entries are listed as
// they stand, whatever the number of threads; links and what they point to keep their modes.

#include <gtest/gtest.h>

#include <string>

#include "common/files/modes.hpp"
#include "common/integrity/hash.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/commands/links.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::writeFile;

class Settle : public testing_support::TempDirTest {
protected:
    fs::path root() const { return dir / "app"; }

    // Lists a file with the owner bits `listed`, then leaves it on disk with `actual`.
    void addFile(manifest::Manifest& complete, const std::string& path, fs::perms listed,
                 fs::perms actual) {
        writeFile(root() / path, path);
        fs::permissions(root() / path, listed);
        ASSERT_TRUE(complete.AddFile(root(), path));
        fs::permissions(root() / path, actual);
    }
    // Lists a file, then puts a link to `target` in its place.
    void addLink(manifest::Manifest& complete, const std::string& path, const std::string& target) {
        writeFile(root() / path, "the file before it became a link");
        ASSERT_TRUE(complete.AddFile(root(), path));
        fs::remove(root() / path);
        std::error_code ec;
        fs::create_symlink(target, root() / path, ec);
        if (ec) GTEST_SKIP() << "this system cannot make symbolic links";
    }
    unsigned modeOf(const fs::path& path) const {
        return static_cast<unsigned>(fs::symlink_status(path).permissions()) & 07777;
    }
};

#ifndef _WIN32
TEST_F(Settle, FilesGetTheirModesAndLinksAreListedAsTheyStand) {
    using fs::perms;
    const auto owner = [](perms p) { return files::SharedMode(static_cast<unsigned>(p)); };
    fs::create_directories(root() / "lib");
    writeFile(dir / "outside.txt", "not part of the installation");
    fs::permissions(dir / "outside.txt", perms::owner_read | perms::owner_write);
    manifest::Manifest complete;
    complete.HashAlgorithm = std::string(integrity::HASH_SHA256);
    ASSERT_TRUE(complete.AddFile(root(), "lib"));
    // Enough files that every thread of the walk gets some.
    for (int i = 0; i < 200; ++i) {
        const bool runs = i % 2 == 0;
        addFile(complete, "lib/f" + std::to_string(i), runs ? perms::owner_all : perms::owner_read,
                runs ? perms::owner_read | perms::owner_write : perms::all);
    }
    addLink(complete, "lib/to-outside", "../../outside.txt");
    addLink(complete, "lib/to-first", "f0");
    addFile(complete, "gone", perms::owner_read, perms::owner_read);
    fs::remove(root() / "gone");

    auto settled = commands::SettleModesAndCollectLinks(root(), complete);
    ASSERT_TRUE(settled) << settled.error().message();
    ASSERT_TRUE(settled->links) << settled->links.error().message();
    const commands::LinkList expected{{"lib/to-first", "f0"},
                                      {"lib/to-outside", "../../outside.txt"}};
    EXPECT_EQ(*settled->links, expected);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        const perms wanted = i % 2 == 0 ? perms::owner_all : perms::owner_read;
        EXPECT_EQ(modeOf(root() / ("lib/f" + std::to_string(i))), owner(wanted));
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root() / "lib/to-outside")));
    EXPECT_EQ(modeOf(dir / "outside.txt"), 0600u);
    EXPECT_FALSE(fs::exists(root() / "gone"));
}
#endif

TEST_F(Settle, AnEntryLeadingOutsideIsTheError) {
    manifest::Manifest complete;
    complete.HashAlgorithm = std::string(integrity::HASH_SHA256);
    fs::create_directories(root());
    writeFile(root() / "a", "a");
    ASSERT_TRUE(complete.AddFile(root(), "a"));
    complete.FileEntries.push_back(complete.FileEntries.front());
    complete.FileEntries.back().setPath("../escape");
    auto settled = commands::SettleModesAndCollectLinks(root(), complete);
    ASSERT_FALSE(settled);
    EXPECT_NE(settled.error().message().find("leads out of"), std::string::npos)
        << settled.error().message();
}

}  // namespace
