// The operations a patch carries, in the order zarn's engine must meet them.

#include <set>

#include <gtest/gtest.h>

#include "publisher/describe.hpp"
#include "publisher/plan.hpp"
#include "tests/publisher/version_trees.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using publisher::Operation;
using publisher_test::Item;
using publisher_test::Model;

// The fields of Item are filled by position here: kind, content, mode, link target. Those left out
// keep their defaults.
Item dir() {
    return Item{Item::Dir};
}
// A case that names no mode gets 0644, so a difference in mode between two models is always
// written out in the case itself.
Item file(std::string content, unsigned mode = 0644) {
    return Item{Item::File, std::move(content), mode, {}};
}
// The target is stored as text, relative to the link's own folder: link("d") at "l" points to its
// sibling "d".
Item link(std::string target) {
    return Item{Item::Link, {}, 0, std::move(target)};
}

// One change between two versions and the plan expected for it. Operations are listed in the order
// they must come out, and an empty list means that nothing has to be done.
struct PlanCase {
    const char* name;
    Model before;
    Model after;
    std::vector<std::string> deltas;  // paths given a delta
    std::vector<Operation> operations;
    // Null when planning must succeed. Otherwise a part of the expected message, and the
    // operations of the case are not looked at.
    const char* error = nullptr;
};

class PlanTest : public testing::TestWithParam<PlanCase> {
protected:
    // GoogleTest builds a new fixture for each case, so the "old" and "new" folders of one case
    // never mix with those of another.
    testing_support::TempDir tmp;
};

// Keeps a scanned tree and its manifest together, because a VersionSide points to both. It must
// outlive each VersionSide made from it.
struct Loaded {
    publisher::Tree tree;
    manifest::Manifest manifest;
};

// Goes through real files: the model is written to the folder, scanned back and described, so the
// planner gets what the publisher's own scan yields and not a hand-made tree.
Loaded load(const Model& model, const fs::path& folder) {
    publisher_test::writeModel(model, folder);
    auto tree = publisher::ScanTree(folder);
    EXPECT_TRUE(tree) << tree.error().message();
    auto m = publisher::DescribeTree(*tree, "test", 2);
    EXPECT_TRUE(m) << m.error().message();
    return {std::move(*tree), std::move(*m)};
}

TEST_P(PlanTest, Operations) {
    const auto& c = GetParam();
    Loaded before = load(c.before, tmp / "old");
    Loaded after = load(c.after, tmp / "new");
    // Both sides hold only addresses into before and after, which therefore stay alive as locals
    // until the plan is made.
    publisher::VersionSide oldSide{&before.tree, &before.manifest};
    publisher::VersionSide newSide{&after.tree, &after.manifest};
    std::map<std::string, std::string> deltas;
    // Only the map entry matters to these cases: "a" becomes "/delta/a", and the test writes no
    // file there.
    for (const auto& path : c.deltas) deltas[path] = "/delta/" + path;
    auto plan = publisher::PlanPatch(&oldSide, newSide, deltas);
    if (c.error != nullptr) {
        // This must be an ASSERT, since the next line reads the error, which exists only when
        // there is no plan.
        ASSERT_FALSE(plan);
        EXPECT_NE(plan.error().message().find(c.error), std::string::npos)
            << plan.error().message();
        return;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    // Comparing the whole vectors checks the order as well as the contents; the plan's text form
    // is printed when they differ.
    EXPECT_EQ(plan->operations, c.operations) << plan->operationsText();
}

// In the expected lists 'd' removes a path, 'c' makes a folder, 'n' brings in a whole file, 'p'
// applies a delta and 's' sets a link. Contents go before their folder ("gone/x", then "gone"),
// and a path that changes kind is cleared before it is filled: when file "f" becomes a folder, "f"
// is removed, then made as a folder, and only then can "f/in" be written.
INSTANTIATE_TEST_SUITE_P(
    Changes, PlanTest,
    testing::Values(
        PlanCase{"Unchanged",
                 {{"a", file("1")}, {"d", dir()}},
                 {{"a", file("1")}, {"d", dir()}},
                 {},
                 {}},
        PlanCase{"NewAndRemoved",
                 {{"gone", dir()}, {"gone/x", file("x")}},
                 {{"new", file("n")}},
                 {},
                 {{'d', "gone/x"}, {'d', "gone"}, {'n', "new"}}},
        PlanCase{"FileBecomesFolder",
                 {{"f", file("1")}},
                 {{"f", dir()}, {"f/in", file("2")}},
                 {},
                 {{'d', "f"}, {'c', "f"}, {'n', "f/in"}}},
        PlanCase{"FolderBecomesFile",
                 {{"f", dir()}, {"f/in", file("2")}},
                 {{"f", file("1")}},
                 {},
                 {{'d', "f/in"}, {'d', "f"}, {'n', "f"}}},
        PlanCase{"ModeChangeOnly",
                 {{"run", file("sh", 0644)}},
                 {{"run", file("sh", 0755)}},
                 {},
                 {{'d', "run"}, {'n', "run"}}},
        PlanCase{"ChangedFileWithDelta",
                 {{"a", file("old")}},
                 {{"a", file("new")}},
                 {"a"},
                 {{'p', "a"}}},
        PlanCase{"ChangedFileWithoutDelta",
                 {{"a", file("old")}},
                 {{"a", file("new")}},
                 {},
                 {{'d', "a"}, {'n', "a"}}},
        PlanCase{"LinkRetargeted",
                 {{"a", file("1")}, {"b", file("2")}, {"l", link("a")}},
                 {{"a", file("1")}, {"b", file("2")}, {"l", link("b")}},
                 {},
                 {{'s', "l"}}},
        PlanCase{"FileBecomesLink",
                 {{"a", file("1")}, {"l", file("2")}},
                 {{"a", file("1")}, {"l", link("a")}},
                 {},
                 {{'s', "l"}}},
        PlanCase{"LinkToFileBecomesFile",
                 {{"a", file("1")}, {"l", link("a")}},
                 {{"a", file("1")}, {"l", file("2", 0755)}},
                 {},
                 {{'d', "l"}, {'n', "l"}}},
        // A deletion looks through a link to a folder; the link is pointed at nothing first.
        PlanCase{"LinkToFolderRemoved",
                 {{"d", dir()}, {"d/x", file("1")}, {"l", link("d")}},
                 {{"d", dir()}, {"d/x", file("1")}},
                 {},
                 {{'s', "l"}, {'d', "l"}}},
        PlanCase{"LinkToFolderBecomesFolder",
                 {{"d", dir()}, {"l", link("d")}},
                 {{"d", dir()}, {"l", dir()}, {"l/y", file("2")}},
                 {},
                 {{'s', "l"}, {'d', "l"}, {'c', "l"}, {'n', "l/y"}}},
        PlanCase{"LinkToFolderBecomesPlainFile",
                 {{"d", dir()}, {"l", link("d")}},
                 {{"d", dir()}, {"l", file("2")}},
                 {"l"},
                 {{'p', "l"}}},
        PlanCase{"LinkToFolderBecomesExecutable",
                 {{"d", dir()}, {"l", link("d")}},
                 {{"d", dir()}, {"l", file("2", 0755)}},
                 {"l"},
                 {{'p', "l"}}},
        PlanCase{"LinkToFolderBecomesFileWithoutDelta",
                 {{"d", dir()}, {"l", link("d")}},
                 {{"d", dir()}, {"l", file("2", 0755)}},
                 {},
                 {},
                 "no delta was made for it"},
        PlanCase{"ChangedExecutableWithDelta",
                 {{"run", file("old", 0755)}},
                 {{"run", file("new", 0755)}},
                 {"run"},
                 {{'p', "run"}}},
        PlanCase{
            "TopLevelOperationsFile", {}, {{"operations", file("x")}}, {}, {}, "\"operations\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every changed file may travel as a delta, whatever its mode before or after: the engine gives
// each file its manifest's mode once the patch is applied.
TEST(DeltaCandidates, EveryChangedFileWhateverItsMode) {
    testing_support::TempDir tmp;
    // The two trees differ in one respect per file: "plain", "run" and "locked" change content
    // under the same mode, "becomes-run" changes both, "mode-only" keeps its content and "same"
    // keeps everything.
    Loaded before = load({{"plain", file("old")},
                          {"run", file("old", 0755)},
                          {"locked", file("old", 0444)},
                          {"becomes-run", file("old", 0644)},
                          {"same", file("same", 0755)},
                          {"mode-only", file("same", 0644)}},
                         tmp.path() / "old");
    // "added" has no older file to start from, so it must not become a candidate either.
    Loaded after = load({{"plain", file("new")},
                         {"run", file("new", 0755)},
                         {"locked", file("new", 0444)},
                         {"becomes-run", file("new", 0755)},
                         {"same", file("same", 0755)},
                         {"mode-only", file("same", 0755)},
                         {"added", file("new", 0755)}},
                        tmp.path() / "new");
    publisher::VersionSide oldSide{&before.tree, &before.manifest};
    publisher::VersionSide newSide{&after.tree, &after.manifest};
    std::set<std::string> paths;
    for (const auto& c : publisher::DeltaCandidates(&oldSide, newSide)) {
        // Every candidate here exists as a file in both versions, so each delta has an old file to
        // be made against.
        EXPECT_TRUE(c.withSource) << c.path;
        paths.insert(c.path);
    }
    // The set sorts the paths, so the order in which candidates are returned is left open.
    // "mode-only" is absent because equal content leaves nothing for a delta to carry.
    EXPECT_EQ(paths, (std::set<std::string>{"becomes-run", "locked", "plain", "run"}));
}

// Both conditions must hold for a patch to be kept, and reaching a limit exactly is enough. Which
// one decides depends on the size: 2% of a full install exceeds 64 KiB only above 3,276,800 bytes.
TEST(PatchSavesBytes, AtLeast64KiBAndTwoPercent) {
    struct Case {
        std::int64_t patch, full;
        bool kept;
    };
    // Saving 9 of 100 bytes is 9% but far under 65,536 bytes, so it is refused. At 1,000,000 bytes
    // 2% is just 20,000, so 65,536 saved passes and 65,535 fails. At 1,000,000,000 bytes 2% is
    // 20,000,000, so a patch of 980,000,000 passes and one byte more fails.
    const Case cases[] = {
        {91, 100, false},                       // small installs: 64 KiB decides
        {1'000'000 - 65'536, 1'000'000, true},  // 64 KiB saved, more than 2%
        {1'000'000 - 65'535, 1'000'000, false},
        {910'000'000, 1'000'000'000, true},  // 0.91 of the install: kept now
        {980'000'000, 1'000'000'000, true},  // exactly 2% saved
        {980'000'001, 1'000'000'000, false},
        {1'000'000'000, 1'000'000'000, false},
        {0, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(publisher::PatchSavesBytes(c.patch, c.full), c.kept) << c.patch << " " << c.full;
    }
}

}  // namespace
