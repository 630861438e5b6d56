// Uninstall: several applications in one target directory, the clean-up order of folders, clean
// uninstalls, and signed manifests that name paths outside the target.

#include <gtest/gtest.h>

#include "tests/commands/operation_fixture.hpp"
#include "zarn/commands/heal.hpp"
#include "zarn/commands/in_progress.hpp"
#include "zarn/commands/uninstall.hpp"
#include "zarn/repository/connector.hpp"

namespace operation_test {
namespace {

using testing_support::readFile;
using testing_support::writeFile;

class Uninstall : public OperationTest {
protected:
    // The lock file an uninstall leaves when it stops: empty, and no part of the installation.
    static std::map<std::string, std::string> withoutLockFile(
        std::map<std::string, std::string> entries) {
        EXPECT_EQ(entries.erase(".zarn/game/.lock"), 1u);
        return entries;
    }

    core::Status uninstall(const std::string& app, const fs::path& t, bool clean = false) {
        options::UninstallOptions o{app, clean, t.string(), {}};
        return commands::ExecuteUninstall(&o);
    }

    // A second application that shares the data folder with the example game.
    static repo_builder::RepoLayout toolsSpec() {
        repo_builder::RepoLayout layout;
        layout.name = "tools";
        layout.versions = {{.name = "2.0",
                            .files = {{"tools", "", true},
                                      {"tools/editor", "editor"},
                                      {"data", "", true},
                                      {"data/tools.cfg", "cfg"}}}};
        return layout;
    }
};

TEST_F(Uninstall, TwoApplicationsShareADirectory) {
    installByHand(exampleSpec(), "1.0", target(), "game");
    installByHand(toolsSpec(), "2.0", target(), "tools");

    ASSERT_TRUE(uninstall("game", target())) << log->all();
    // Only the tools are left; bin became empty and went, data still holds a tools file.
    EXPECT_EQ(tree(target()), (std::map<std::string, std::string>{{"data", "<dir>"},
                                                                  {"data/tools.cfg", "cfg"},
                                                                  {"tools", "<dir>"},
                                                                  {"tools/editor", "editor"}}));
    EXPECT_FALSE(fs::exists(target() / ".zarn/game"));
    EXPECT_TRUE(fs::exists(target() / ".zarn/tools/version"));

    // The last application takes the metadata folder and the target directory with it.
    ASSERT_TRUE(uninstall("tools", target())) << log->all();
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_NE(log->all().find("[zarn] [INFO] Uninstalled tools"), std::string::npos);
}

TEST_F(Uninstall, FolderWithAFileTheUserAddedStays) {
    installByHand(exampleSpec(), "1.0", target());
    writeFile(target() / "data/saves/slot1", "progress");
    fs::remove(target() / "data/readme.txt");  // already gone: passed over

    ASSERT_TRUE(uninstall(APP, target())) << log->all();
    EXPECT_EQ(tree(target(), true),
              (std::map<std::string, std::string>{
                  {"data", "<dir>"}, {"data/saves", "<dir>"}, {"data/saves/slot1", "progress"}}));
}

// After an update cut off between placing the new version's files and writing its version file,
// the files the new version added are the application's too, and go with the rest.
TEST_F(Uninstall, AfterACutOffUpdateTheFilesOfBothVersionsGo) {
    const auto layout = exampleSpec();
    installByHand(layout, "1.1", target());
    const fs::path other = dir / "other";
    installByHand(layout, "1.0", other);
    fs::copy(other / ".zarn/game/1.0", appFolder(target()) / "1.0", fs::copy_options::recursive);
    writeFile(appFolder(target()) / "version", "1.0");
    auto repo = zarn_repository::NewPlainRepository(APP, target().string());
    ASSERT_TRUE(commands::WriteInProgress(repo, {"1.0", "1.1"}));

    ASSERT_TRUE(uninstall(APP, target())) << log->all();
    EXPECT_FALSE(fs::exists(target())) << "left: " << tree(target(), true).size() << " entries";
}

// The states an uninstall cut off at one of its removals leaves: a rerun of either kind finishes.
TEST_F(Uninstall, ARerunFinishesAnUninstallThatWasCutOff) {
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    // The first removal: the record names the version, and the version file goes.
    auto versionFileGone = [&] {
        installByHand(exampleSpec(), "1.0", target());
        auto repo = zarn_repository::NewPlainRepository(APP, target().string());
        ASSERT_TRUE(commands::WriteInProgress(repo, {"1.0", "-1"}));
        fs::remove(appFolder(target()) / "version");
        EXPECT_EQ(installedVersion(target()), "-1");
    };
    const Case cases[] = {{"the version file gone, the files still there", versionFileGone},
                          {"some files gone",
                           [&] {
                               versionFileGone();
                               fs::remove(target() / "bin/game");
                               fs::remove(target() / "bin");
                           }},
                          {"every file gone, then the record and the key",
                           [&] {
                               installByHand(exampleSpec(), "1.0", target());
                               fs::remove(appFolder(target()) / "version");
                               for (const char* path : {"bin", "data", ".zarn/game/_keys"}) {
                                   fs::remove_all(target() / path);
                               }
                           }},
                          {"only the empty metadata folder left",
                           [&] { fs::create_directories(target() / ".zarn"); }}};
    for (bool clean : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, clean ? ", clean" : ""));
            fs::remove_all(target());
            c.leave();
            ASSERT_TRUE(uninstall(APP, target(), clean)) << log->all();
            EXPECT_FALSE(fs::exists(target()));
        }
    }
}

// A patch in place of the rerun says what it found and puts the new version in place whole; a
// file no version lists stays.
TEST_F(Uninstall, APatchAfterACutOffUninstallInstallsTheVersionWhole) {
    const auto layout = exampleSpec();
    build(layout);
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    writeFile(target() / "data/only-in-1.0.txt", "listed by no version");
    auto repo = zarn_repository::NewPlainRepository(APP, target().string());
    ASSERT_TRUE(commands::WriteInProgress(repo, {"1.0", "-1"}));
    fs::remove(appFolder(target()) / "version");

    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    EXPECT_NE(log->all().find("an uninstall of 1.0 was cut off"), std::string::npos);
    auto expected = filesOf(layout, "1.1");
    expected["data/only-in-1.0.txt"] = "listed by no version";
    EXPECT_EQ(tree(target()), expected);
    options::VerifyOptions o{APP, target().string()};
    auto report = commands::VerifyInstallation(&o);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->intact());
}

TEST_F(Uninstall, CleanRemovesEverything) {
    installByHand(exampleSpec(), "1.0", target(), "game");
    installByHand(toolsSpec(), "2.0", target(), "tools");
    writeFile(target() / "notes.txt", "mine");
    ASSERT_TRUE(uninstall("game", target(), true));
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_NE(log->all().find("[zarn] [INFO] Cleaned " + target().string()), std::string::npos);
}

TEST_F(Uninstall, NotARepository) {
    writeFile(target() / "file.txt", "kept");
    fs::create_directories(target() / ".zarn/other");
    for (bool clean : {false, true}) {
        auto result = uninstall(APP, target(), clean);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "cannot uninstall, not a repository: '" + target().string() + "'");
    }
    EXPECT_EQ(readFile(target() / "file.txt"), "kept");
}

TEST_F(Uninstall, UnverifiableManifestStopsBeforeAnythingIsRemoved) {
    installByHand(exampleSpec(), "1.0", target());
    writeFile(appFolder(target()) / "1.0/complete/manifest", "changed after signing");
    const auto before = tree(target(), true);
    EXPECT_FALSE(uninstall(APP, target()));
    EXPECT_EQ(withoutLockFile(tree(target(), true)), before);
}

// A validly signed manifest that lists a path outside the target: nothing is removed at all.
TEST_F(Uninstall, PathsOutsideTheTargetRemoveNothing) {
    const fs::path outside = dir / "outside";
    struct Case {
        std::string name;
        std::string listed;
        bool linkData;  // the data folder is a link to the outside folder
    };
    const Case cases[] = {
        {"climbing out", "../outside/victim.txt", false},
        {"absolute", (outside / "victim.txt").string(), false},
        {"through a planted link", "data/victim.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        fs::remove_all(outside);
        auto layout = exampleSpec();
        layout.versions[0].files.push_back({c.listed, "x"});
        installByHand(layout, "1.0", target());
        if (c.linkData) {
            fs::remove_all(target() / "data");
            fs::create_directory_symlink(outside, target() / "data");
        }
        writeFile(outside / "victim.txt", "not yours");
        ASSERT_TRUE(fs::exists(outside / "victim.txt"));
        const auto before = tree(target(), true);

        EXPECT_FALSE(uninstall(APP, target()));
        EXPECT_EQ(readFile(outside / "victim.txt"), "not yours");
        EXPECT_EQ(withoutLockFile(tree(target(), true)), before);
    }
}

}  // namespace
}  // namespace operation_test
