// Reading version folders: what is accepted as it is, and what is refused because zarn could not
// install it.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "publisher/tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using publisher::NodeKind;
using testing_support::writeFile;

// Each test builds its version folder as `v` below the fixture's `dir`, so that siblings of `v`
// stand for what lies outside the version. ScanTree turns the folder into a list of nodes or one
// error naming what it refuses. A tree scanned with followOutsideLinks can then go to
// StageFollowedLinks, which writes a plain copy that must pass a scan without options.
class TreeTest : public testing_support::TempDirTest {};

TEST_F(TreeTest, AwkwardNamesEmptyFilesFoldersAndLinksAreKept) {
    const fs::path v = dir / "v";
    writeFile(v / "a b, \"c\" é/日本.txt", "text");
    writeFile(v / "empty", "");
    fs::create_directories(v / "empty folder");
    // A link's target is read from the folder that holds the link, so both targets here resolve
    // inside `v` and no option is needed to accept them.
    fs::create_symlink("a b, \"c\" é", v / "folder link");
    fs::create_symlink("empty", v / "file link");

    auto tree = publisher::ScanTree(v);
    ASSERT_TRUE(tree) << tree.error().message();
    std::vector<std::string> paths;
    for (const auto& node : tree->nodes) paths.push_back(node.path);
    // The whole list is compared, so the order counts too: a folder comes before its content, and
    // `empty` before `empty folder`. Nothing is listed below `folder link`, because a link is one
    // node and is not walked into.
    EXPECT_EQ(paths, (std::vector<std::string>{"a b, \"c\" é", "a b, \"c\" é/日本.txt", "empty",
                                               "empty folder", "file link", "folder link"}));
    ASSERT_NE(tree->find("folder link"), nullptr);
    // The kind is Link whatever the target is; linksToDirectory is what tells a link to a folder
    // from a link to a file.
    EXPECT_EQ(tree->find("folder link")->kind, NodeKind::Link);
    EXPECT_TRUE(tree->find("folder link")->linksToDirectory);
    EXPECT_FALSE(tree->find("file link")->linksToDirectory);
    EXPECT_EQ(tree->find("empty folder")->kind, NodeKind::Directory);
}

// One thing that ScanTree must refuse. The name becomes the last part of the test's name, so it
// must be unique and hold only letters, digits and underscores, as GoogleTest requires.
struct Refusal {
    const char* name;
    // Gets the version folder, which already exists and holds one acceptable file, and adds the
    // offending entry to it.
    std::function<void(const fs::path&)> make;
    // A part of the expected error, not the whole: enough to tell which rule refused the entry.
    const char* message;
};

// Derives from TestWithParam rather than TempDirTest, so it holds its own temporary folder.
// GoogleTest makes a new fixture object for each case, so no case sees the files of another.
class TreeRefusalTest : public testing::TestWithParam<Refusal> {
protected:
    testing_support::TempDir dir;
};

TEST_P(TreeRefusalTest, IsRefusedWithAClearError) {
    const fs::path v = dir / "v";
    fs::create_directories(v);
    // An acceptable file next to the offending one, so that the refusal can come only from what
    // `make` adds.
    writeFile(v / "ok.txt", "fine");
    GetParam().make(v);
    auto tree = publisher::ScanTree(v);
    // Must end the test when the scan succeeds, since the next line reads an error that would not
    // be there.
    ASSERT_FALSE(tree);
    EXPECT_NE(tree.error().message().find(GetParam().message), std::string::npos)
        << tree.error().message();
}

// Built by a function rather than a fixed list, because the cases at its end can be made only on a
// POSIX file system.
std::vector<Refusal> refusals() {
    std::vector<Refusal> cases{
        Refusal{"LeadingSpace", [](const fs::path& v) { writeFile(v / " lead", "x"); },
                "white space"},
        Refusal{"LinkOutside",
                [](const fs::path& v) { fs::create_symlink("../../outside", v / "out"); },
                "does not exist"},
        Refusal{"LinkOutsideToExisting",
                [](const fs::path& v) {
                    // The target exists beside `v`, so the link is refused for where it points. In
                    // the case before, `../../outside` leads above the temporary folder to
                    // nothing, and the same kind of link is reported as missing instead.
                    writeFile(v.parent_path() / "outside.txt", "secret");
                    fs::create_symlink("../outside.txt", v / "out");
                },
                "outside the version folder"},
        Refusal{"DanglingLink",
                [](const fs::path& v) { fs::create_symlink("missing", v / "dangling"); },
                "does not exist"}};
#ifndef _WIN32
    // Names that a Windows file cannot have, a POSIX absolute link, a named pipe and permission
    // bits that lock the owner out.
    cases.insert(
        cases.end(),
        {Refusal{"Colon", [](const fs::path& v) { writeFile(v / "a:b", "x"); }, "`a:b` holds"},
         Refusal{"LineBreak", [](const fs::path& v) { writeFile(v / "a\nb", "x"); }, "control"},
         Refusal{"Backslash", [](const fs::path& v) { writeFile(v / "a\\b", "x"); }, "holds"},
         Refusal{"TrailingSpaceOfFolder",
                 [](const fs::path& v) { writeFile(v / "sub " / "f", "x"); }, "white space"},
         Refusal{"AbsoluteLink",
                 [](const fs::path& v) { fs::create_symlink("/etc/passwd", v / "abs"); },
                 "absolute path"},
         Refusal{"Pipe", [](const fs::path& v) { ::mkfifo((v / "pipe").c_str(), 0644); },
                 "neither a file"},
         Refusal{"Unreadable",
                 [](const fs::path& v) {
                     // The content has to be written before the permissions are taken away. The
                     // locked file can still be deleted afterwards, as POSIX asks for write
                     // permission on the folder, not on the file.
                     writeFile(v / "locked", "x");
                     fs::permissions(v / "locked", fs::perms::none);
                 },
                 "cannot be read by its owner"}});
#endif
    return cases;
}

// The last argument names each test after its case, as in
// Names/TreeRefusalTest.IsRefusedWithAClearError/DanglingLink, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Names, TreeRefusalTest, testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every refused path is named in one error, one per line, with a closing count; a refused folder
// is named once, not again for each path below it.
TEST_F(TreeTest, EveryRefusedPathIsNamedAtOnce) {
    const fs::path v = dir / "v";
    writeFile(v / "ok.txt", "fine");
    writeFile(dir / "outside.txt", "outside");
    fs::create_directories(dir / "outside-folder");
    fs::create_directories(v / "sub");
    // Five refusals follow: `a-out`, `sub/b-out`, `c-out`, `dangling` and ` bad folder`, whose two
    // files add nothing to the count. The link in `sub` needs one more `..` than the others to
    // reach the same place beside `v`.
    fs::create_symlink("../outside.txt", v / "a-out");
    fs::create_symlink("../../outside-folder", v / "sub" / "b-out");
    fs::create_symlink("../outside-folder", v / "c-out");
    fs::create_symlink("missing", v / "dangling");
    writeFile(v / " bad folder" / "one", "1");
    writeFile(v / " bad folder" / "two", "2");
    // Acceptable, and sorted after the refused paths: it must neither hide them nor raise the
    // count.
    writeFile(v / "z-last", "after the refused ones");

    // suggestFollowing only adds the hint about the option to the message; the outside links are
    // still refused.
    auto tree = publisher::ScanTree(v, {.suggestFollowing = true});
    ASSERT_FALSE(tree);
    const std::string message = tree.error().message();
    // Each text is searched for on its own, so their order here says nothing about the order in
    // the message. A line break at the end of a text pins the end of that line, and the one before
    // the count shows that the count has a line to itself.
    for (const char* expected :
         {"symbolic link `a-out` points to `../outside.txt`, outside the version folder "
          "(--follow-outside-links copies what it points to into the version)\n",
          "symbolic link `sub/b-out` points to `../../outside-folder`, outside the version "
          "folder (--follow-outside-links",
          "symbolic link `c-out` points to `../outside-folder`, outside the version folder "
          "(--follow-outside-links",
          "symbolic link `dangling` points to `missing`, which does not exist\n",
          "path ` bad folder` begins or ends with white space", "\n5 paths refused"}) {
        EXPECT_NE(message.find(expected), std::string::npos) << expected << "\nin:\n" << message;
    }
    // Nothing may follow the count, not even a line break.
    EXPECT_TRUE(message.ends_with("5 paths refused")) << message;
    EXPECT_EQ(message.find("bad folder/one"), std::string::npos) << message;
    // Without the suggestion (a dependency folder) no option is named; one refusal is counted
    // in the singular.
    fs::remove_all(v);
    fs::create_directories(v);
    // `outside.txt` is still there from the first half, since only `v` was removed; without it the
    // link would be refused as dangling.
    fs::create_symlink("../outside.txt", v / "out");
    tree = publisher::ScanTree(v);
    ASSERT_FALSE(tree);
    // Compared whole, so a hint or a trailing line break would fail here.
    EXPECT_EQ(tree.error().message(),
              "symbolic link `out` points to `../outside.txt`, outside the version folder\n"
              "1 path refused");
}

// Followed links keep their place in the tree with what they resolve to; the staged copy holds
// the targets' content, folders copied whole with the links inside them followed, and links
// inside the version kept as links.
TEST_F(TreeTest, FollowedLinksAreStagedAsCopiesOfTheirTargets) {
    const fs::path v = dir / "v";
    // A file at the top that sorts before every folder: the stage's own folder must exist first.
    writeFile(v / "application.ini", "ini");
    writeFile(v / "bin" / "game", "game");
    // Gives the owner the execute bit, which the staged copy is checked for below.
    fs::permissions(v / "bin" / "game", fs::perms::owner_all);
    writeFile(dir / "shared" / "lib.so", "library");
    writeFile(dir / "shared" / "deeper" / "data", "data");
    // A link inside the outside folder, pointing to a file of that same folder. It is not in `v`
    // itself, so it is met only when `shared` is copied, and must end up as a file holding
    // "library".
    fs::create_symlink("../lib.so", dir / "shared" / "deeper" / "lib-link");
    writeFile(dir / "tool", "tool");
    fs::create_symlink("../shared", v / "shared");
    fs::create_symlink("../../tool", v / "bin" / "tool");
    // Points to its neighbour inside the version, so it must stay a link although following is on.
    fs::create_symlink("game", v / "bin" / "inside");

    auto tree = publisher::ScanTree(v, {.followOutsideLinks = true});
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_TRUE(publisher::FollowsLinks(*tree));
    ASSERT_NE(tree->find("shared"), nullptr);
    EXPECT_TRUE(tree->find("shared")->linksToDirectory);
    // The expected path is made canonical because the temporary folder may itself be reached
    // through a link, while `followed` holds the resolved path.
    EXPECT_EQ(tree->find("shared")->followed, fs::canonical(dir / "shared"));
    // An empty `followed` marks a link that is kept as a link.
    EXPECT_TRUE(tree->find("bin/inside")->followed.empty());

    const fs::path stage = dir / "stage";
    ASSERT_TRUE(publisher::StageFollowedLinks(*tree, stage));
    EXPECT_TRUE(fs::is_symlink(stage / "bin" / "inside"));
    EXPECT_EQ(fs::read_symlink(stage / "bin" / "inside"), "game");
    for (const char* copied : {"bin/tool", "shared/lib.so", "shared/deeper/lib-link"}) {
        // symlink_status looks at the entry itself. A plain is_regular_file would also be true for
        // a link to a file, and so would miss a link that was not replaced.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stage / copied))) << copied;
    }
    EXPECT_EQ(testing_support::readFile(stage / "application.ini"), "ini");
    EXPECT_EQ(testing_support::readFile(stage / "bin" / "tool"), "tool");
    EXPECT_EQ(testing_support::readFile(stage / "shared" / "deeper" / "lib-link"), "library");
    EXPECT_EQ(testing_support::readFile(stage / "shared" / "deeper" / "data"), "data");
#ifndef _WIN32
    EXPECT_NE(fs::status(stage / "bin" / "game").permissions() & fs::perms::owner_exec,
              fs::perms::none);
#endif
    // Scanned without options, under which a link leading outside is refused: success shows that
    // the stage stands on its own. `bin/inside` is still a link there, but to a file within the
    // stage.
    auto staged = publisher::ScanTree(stage);
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_FALSE(publisher::FollowsLinks(*staged));
    // The original folder is left as it was.
    EXPECT_TRUE(fs::is_symlink(v / "shared"));
    EXPECT_TRUE(fs::is_symlink(v / "bin" / "tool"));
}

// A folder that links into itself from outside is not copied for ever.
TEST_F(TreeTest, ALoopOfFollowedLinksIsRefused) {
    const fs::path v = dir / "v";
    fs::create_directories(v);
    fs::create_directories(dir / "loop");
    // `again` points to the folder that holds it, so following it would give loop/again/again and
    // so on without end.
    fs::create_symlink(".", dir / "loop" / "again");
    fs::create_symlink("../loop", v / "loop");
    auto tree = publisher::ScanTree(v, {.followOutsideLinks = true});
    // The scan succeeds, as it records `loop` as one followed link; the loop is met only when
    // staging copies what is below it.
    ASSERT_TRUE(tree) << tree.error().message();
    auto staged = publisher::StageFollowedLinks(*tree, dir / "stage");
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().message().find("(a loop of links)"), std::string::npos)
        << staged.error().message();
}

}  // namespace
