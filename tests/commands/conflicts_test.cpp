// What a patch finds standing at the paths it creates, before anything in the target changes: a
// mistyped application name over an installation, a person's files at paths a version adds, and
// what may stand there (the version's own bytes, a folder where it makes one).

#include <gtest/gtest.h>

#include "tests/commands/operation_fixture.hpp"
#include "zarn/commands/heal.hpp"
#include "zarn/commands/uninstall.hpp"

namespace operation_test {
namespace {

using testing_support::writeFile;

class Conflicts : public OperationTest {
protected:
    core::Status uninstall(const std::string& app) {
        options::UninstallOptions o{app, false, target().string(), {}};
        return commands::ExecuteUninstall(&o);
    }
    bool intact(const std::string& app) {
        options::VerifyOptions o{app, target().string()};
        auto report = commands::VerifyInstallation(&o);
        return report && report->intact();
    }
};

// The installed game reached through a mistyped name: every path the version adds is the real
// installation's, and the run stops naming it. What it downloaded stays in its own metadata
// folder for a rerun; its uninstall removes just that.
TEST_F(Conflicts, MistypedNameOverAnInstallationChangesNothing) {
    const auto layout = exampleSpec();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    const auto before = tree(target(), true);
    const auto withoutMistyped = [](std::map<std::string, std::string> entries) {
        std::erase_if(entries, [](const auto& e) { return e.first.starts_with(".zarn/gmae"); });
        return entries;
    };

    auto o = patchOptions("1.0");
    o.AppName = "gmae";
    auto result = patch(o);
    ASSERT_FALSE(result);
    const std::string& text = result.error().message();
    EXPECT_NE(text.find("bin/game"), std::string::npos) << text;
    EXPECT_NE(text.find("data/readme.txt"), std::string::npos) << text;
    EXPECT_NE(text.find("belong to application 'game'"), std::string::npos) << text;
    EXPECT_NE(text.find("nothing was changed"), std::string::npos) << text;
    EXPECT_TRUE(withoutMistyped(tree(target(), true)) == before);

    auto removed = uninstall("gmae");
    if (!removed) {
        EXPECT_NE(removed.error().message().find("not a repository"), std::string::npos)
            << removed.error().message();
    }
    EXPECT_TRUE(tree(target(), true) == before);
    EXPECT_TRUE(intact(APP));
}

// A person's file, or one of another kind than the version's, at a path the run creates: a
// first install, a delta update and a reinstall all stop before the target changes.
TEST_F(Conflicts, SomethingElseAtAPathTheVersionAddsStopsTheRun) {
    struct Case {
        const char* name;
        const char* installed;  // nullptr: a first install
        bool withoutDelta;      // the update is a reinstall through the full patch
        const char* version;
        const char* path;  // what the person put there
        bool folder;
    };
    const Case cases[] = {
        {"first install", nullptr, false, "1.0", "data/readme.txt", false},
        {"a folder where the version has a file", nullptr, false, "1.0", "bin/game", true},
        {"a file where the version has a folder", nullptr, false, "1.0", "data", false},
        {"delta update", "1.0", false, "1.1", "data/level2.dat", false},
        {"reinstall", "1.0", true, "1.1", "data/level2.dat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        fs::remove_all(repo());
        auto layout = exampleSpec();
        if (c.withoutDelta) {
            std::erase_if(layout.patches, [](const auto& p) { return p.from == "1.0"; });
        }
        build(layout);
        if (c.installed) {
            ASSERT_TRUE(patch(patchOptions(c.installed))) << log->all();
        }
        if (c.folder) {
            fs::create_directories(target() / c.path / "inside");
        } else {
            writeFile(target() / c.path, "mine");
        }
        // The metadata and the dependencies are fetched before the patch: only the
        // installation itself is compared.
        const auto before = tree(target());

        auto result = patch(patchOptions(c.version));
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message().find(std::string(": ") + c.path), std::string::npos)
            << result.error().message();
        EXPECT_TRUE(tree(target()) == before);
        if (c.installed) {
            EXPECT_EQ(installedVersion(target()), c.installed);
        }
    }
}

// What may stand there: the version's own bytes (a copy made by hand, or a first install cut
// off after placing some files), whatever their mode, and a folder where the version makes one,
// with a person's file inside that stays.
TEST_F(Conflicts, TheVersionsOwnBytesAndFoldersMayStandThere) {
    const auto layout = exampleSpec();
    build(layout);
    writeFile(target() / "data/readme.txt", "The example game.\n");
    fs::permissions(target() / "data/readme.txt", fs::perms::owner_all);
    writeFile(target() / "bin/notes.txt", "mine");

    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    auto expected = filesOf(layout, "1.0");
    expected["bin/notes.txt"] = "mine";
    EXPECT_EQ(tree(target()), expected);
    EXPECT_TRUE(intact(APP));
}

// Past ten paths the error gives only their number.
TEST_F(Conflicts, TheErrorNamesTenPathsThenACount) {
    repo_builder::RepoLayout layout;
    layout.name = "many";
    repo_builder::VersionSpec version{.name = "1.0", .files = {}, .exePath = "f00"};
    for (int i = 0; i < 13; ++i) {
        version.files.push_back({fmt::format("f{:02}", i), fmt::format("file {}\n", i)});
    }
    layout.versions = {version};
    layout.patches = {repo_builder::PatchSpec{.from = "-1", .to = "1.0", .archive = true}};
    build(layout);
    for (int i = 0; i < 13; ++i) writeFile(target() / fmt::format("f{:02}", i), "mine");

    auto result = patch(patchOptions("1.0"));
    ASSERT_FALSE(result);
    const std::string& text = result.error().message();
    EXPECT_NE(text.find("13 paths"), std::string::npos) << text;
    EXPECT_NE(text.find("f09 and 3 more"), std::string::npos) << text;
    EXPECT_EQ(text.find("f10"), std::string::npos) << text;
}

}  // namespace
}  // namespace operation_test
