// Working folders: made fresh with their prefix, owned by one owner at a time, and removed with
// everything in them (never what a link inside points to) when the owner ends.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "common/files/scratch_folder.hpp"
#include "tests/files/symlink.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

class ScratchFolderTest : public testing_support::TempDirTest {};

// The name is the prefix and digits only: leftovers are recognised by that form.
void expectFreshFolder(const fs::path& made, std::string_view prefix) {
    const std::string name = made.filename().string();
    // A failed ASSERT ends only this helper, and the calling test goes on. The name must be
    // strictly longer than the prefix, because the digit search below would also accept an empty
    // rest.
    ASSERT_GT(name.size(), prefix.size()) << name;
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    // The search starts behind the prefix: with "t" and a name such as "t42" it looks at "42"
    // alone, and npos means that nothing but digits was found there.
    EXPECT_EQ(name.find_first_not_of("0123456789", prefix.size()), std::string::npos) << name;
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_empty(made));
}

TEST_F(ScratchFolderTest, CreateTempDirMakesFreshFoldersWithThePrefix) {
    auto first = files::CreateTempDir(dir.path().string(), "t");
    auto second = files::CreateTempDir(dir.path().string(), "t");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Parent and prefix are the same for both calls, so only the digits can keep the names apart.
    EXPECT_NE(*first, *second);
    for (const auto& made : {*first, *second}) expectFreshFolder(fs::path(made), "t");
}

TEST_F(ScratchFolderTest, GoesWithItsContentWhenItsOwnerEnds) {
    // Declared outside the block, so that the path can still be checked after scratch has ended at
    // the closing brace.
    fs::path made;
    {
        // The parent is made when missing.
        auto scratch = files::ScratchFolder::Create(dir / "app" / "meta", "TempPatch");
        ASSERT_TRUE(scratch) << scratch.error().message();
        made = scratch->path();
        EXPECT_EQ(made.parent_path(), dir / "app" / "meta");
        expectFreshFolder(made, "TempPatch");
        writeFile(made / "a.txt", "a");
        writeFile(made / "sub" / "deeper" / "b.txt", "b");
    }
    // Files lie at two depths, so removal has to be recursive, yet it must stop at the folder
    // itself: the parents made by Create stay.
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::is_directory(dir / "app" / "meta"));
}

TEST_F(ScratchFolderTest, ALinkInsideIsRemovedNotFollowed) {
    writeFile(dir / "outside" / "precious.txt", "precious");
    fs::path made;
    {
        auto scratch = files::ScratchFolder::Create(dir.path(), "t");
        ASSERT_TRUE(scratch);
        made = scratch->path();
        // A skip returns from the test at this point; scratch still ends on the way out.
        SYMLINK_OR_SKIP((dir / "outside").string(), made / "link");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    EXPECT_EQ(readFile(dir / "outside" / "precious.txt"), "precious");
}

TEST_F(ScratchFolderTest, MovingHandsTheFolderOn) {
    auto created = files::ScratchFolder::Create(dir.path(), "t");
    ASSERT_TRUE(created);
    // Copied before the move, since created gives up its path.
    const fs::path made = created->path();
    std::optional<files::ScratchFolder> owner;
    {
        files::ScratchFolder moved(std::move(*created));
        EXPECT_TRUE(created->empty());
        EXPECT_EQ(moved.path(), made);
        owner.emplace(std::move(moved));
    }
    // The moved-from owners ended without taking the folder along.
    EXPECT_TRUE(fs::is_directory(made));
    // The optional holds the last owner, so resetting it must remove the folder at once.
    owner.reset();
    EXPECT_FALSE(fs::exists(made));
}

TEST_F(ScratchFolderTest, AssigningRemovesTheFolderHeldBefore) {
    auto first = files::ScratchFolder::Create(dir.path(), "t");
    auto second = files::ScratchFolder::Create(dir.path(), "t");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    const fs::path firstPath = first->path();
    const fs::path secondPath = second->path();
    writeFile(firstPath / "x", "x");

    *first = std::move(*second);
    EXPECT_FALSE(fs::exists(firstPath));
    EXPECT_EQ(first->path(), secondPath);
    EXPECT_TRUE(fs::is_directory(secondPath));

    *first = files::ScratchFolder{};
    // An empty owner assigned over a full one drops the folder early.
    EXPECT_TRUE(first->empty());
    EXPECT_FALSE(fs::exists(secondPath));
}

TEST_F(ScratchFolderTest, CreateFailsWhereNoFolderCanBeMade) {
    writeFile(dir / "file", "not a folder");
    // The parent is itself a regular file here; in the next call the file blocks the making of the
    // parent.
    auto scratch = files::ScratchFolder::Create(dir / "file", "t");
    EXPECT_FALSE(scratch);
    auto below = files::ScratchFolder::Create(dir / "file" / "below", "t");
    EXPECT_FALSE(below);
    EXPECT_EQ(readFile(dir / "file"), "not a folder");
}

}  // namespace
