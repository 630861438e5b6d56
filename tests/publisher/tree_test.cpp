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

class TreeTest : public testing_support::TempDirTest {};

TEST_F(TreeTest, AwkwardNamesEmptyFilesFoldersAndLinksAreKept) {
    const fs::path v = dir / "v";
    writeFile(v / "a b, \"c\" é/日本.txt", "text");
    writeFile(v / "empty", "");
    fs::create_directories(v / "empty folder");
    fs::create_symlink("a b, \"c\" é", v / "folder link");
    fs::create_symlink("empty", v / "file link");

    auto tree = publisher::ScanTree(v);
    ASSERT_TRUE(tree) << tree.error().message();
    std::vector<std::string> paths;
    for (const auto& node : tree->nodes) paths.push_back(node.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a b, \"c\" é", "a b, \"c\" é/日本.txt", "empty",
                                               "empty folder", "file link", "folder link"}));
    ASSERT_NE(tree->find("folder link"), nullptr);
    EXPECT_EQ(tree->find("folder link")->kind, NodeKind::Link);
    EXPECT_TRUE(tree->find("folder link")->linksToDirectory);
    EXPECT_FALSE(tree->find("file link")->linksToDirectory);
    EXPECT_EQ(tree->find("empty folder")->kind, NodeKind::Directory);
}

struct Refusal {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* message;
};

class TreeRefusalTest : public testing::TestWithParam<Refusal> {
protected:
    testing_support::TempDir dir;
};

TEST_P(TreeRefusalTest, IsRefusedWithAClearError) {
    const fs::path v = dir / "v";
    fs::create_directories(v);
    writeFile(v / "ok.txt", "fine");
    GetParam().make(v);
    auto tree = publisher::ScanTree(v);
    ASSERT_FALSE(tree);
    EXPECT_NE(tree.error().message().find(GetParam().message), std::string::npos)
        << tree.error().message();
}

std::vector<Refusal> refusals() {
    std::vector<Refusal> cases{
        Refusal{"LeadingSpace", [](const fs::path& v) { writeFile(v / " lead", "x"); },
                "white space"},
        Refusal{"LinkOutside",
                [](const fs::path& v) { fs::create_symlink("../../outside", v / "out"); },
                "does not exist"},
        Refusal{"LinkOutsideToExisting",
                [](const fs::path& v) {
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
                     writeFile(v / "locked", "x");
                     fs::permissions(v / "locked", fs::perms::none);
                 },
                 "cannot be read by its owner"}});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Names, TreeRefusalTest, testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
