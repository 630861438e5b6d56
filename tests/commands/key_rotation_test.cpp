// An installation made under one repository key keeps working after the publisher rotates to a
// new key and zarn has taken it: verify, exe-path, heal, a full reinstall and uninstall all
// check the stored manifest that the key before signed.

#include <gtest/gtest.h>

#include "tests/commands/operation_fixture.hpp"
#include "tests/repo_builder/signer.hpp"
#include "zarn/commands/heal.hpp"
#include "zarn/commands/uninstall.hpp"
#include "zarn/commands/versions.hpp"
#include "zarn/repository/connector.hpp"

namespace operation_test {
namespace {

using testing_support::readFile;
using testing_support::writeFile;

class KeyRotation : public OperationTest {
protected:
    // 1.1 installed from the repository signed with the first test key, then the repository
    // signed again with the rotated key and its metadata taken (as `zarn versions` does).
    void installThenRotate() {
        auto layout = exampleSpec();
        build(layout);
        ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
        fs::remove_all(repo());
        layout.signingKey = "rotated";
        layout.lastUpdated += 3600;
        build(layout);
        auto connector =
            zarn_repository::NewFileRepository(repo().string(), APP, target().string());
        ASSERT_TRUE(connector) << connector.error().message();
        auto taken = connector->DownloadMetadata();
        ASSERT_TRUE(taken) << taken.error().message();
        ASSERT_EQ(readFile(appFolder(target()) / "_keys/public.gpg"),
                  readFile(repo_builder::keysDir() / "rotated.public.asc"));
    }
    core::Status uninstall() {
        options::UninstallOptions o;
        o.AppName = APP;
        o.TargetDirectory = target().string();
        return commands::ExecuteUninstall(&o);
    }
    core::Result<commands::VerifyReport> verify() {
        options::VerifyOptions o{APP, target().string()};
        return commands::VerifyInstallation(&o);
    }
};

TEST_F(KeyRotation, VerifyAndExePathAnswerAsBefore) {
    ASSERT_NO_FATAL_FAILURE(installThenRotate());
    auto report = verify();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->intact());
    options::ExePathOptions o;
    o.AppName = APP;
    o.TargetDirectory = target().string();
    o.TargetVersion = "1.1";
    auto exe = commands::GetExePath(&o);
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(*exe, "bin/game");
}

TEST_F(KeyRotation, HealRepairsFromTheRotatedRepository) {
    ASSERT_NO_FATAL_FAILURE(installThenRotate());
    const std::string intact = readFile(target() / "data/readme.txt");
    writeFile(target() / "data/readme.txt", "damaged");
    options::HealOptions o{APP, repo().string(), "local", target().string(), "", {}};
    auto pq = core::makeQueue<progress::PatchProgress>(1'000'000);
    auto fq = core::makeQueue<progress::FileProgress>(1'000'000);
    auto healed = commands::ExecuteHeal(&o, "", {.Files = fq, .Overall = pq});
    ASSERT_TRUE(healed) << healed.error().message();
    EXPECT_EQ(readFile(target() / "data/readme.txt"), intact);
    auto report = verify();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->intact());
}

TEST_F(KeyRotation, AFullReinstallAndAnUninstallWork) {
    ASSERT_NO_FATAL_FAILURE(installThenRotate());
    // There is no patch from 1.1 to 1.0: the way there is a reinstall, which uninstalls first.
    ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
    EXPECT_EQ(installedVersion(target()), "1.0");
    EXPECT_TRUE(tree(target()) == filesOf(exampleSpec(), "1.0"));

    ASSERT_TRUE(patch(patchOptions("1.1"))) << log->all();
    auto removed = uninstall();
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(fs::exists(target()));
}

// The uninstall straight after the rotation removes the files the first key's manifest lists.
TEST_F(KeyRotation, AnUninstallRightAfterTheRotationWorks) {
    ASSERT_NO_FATAL_FAILURE(installThenRotate());
    auto removed = uninstall();
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(fs::exists(target()));
}

}  // namespace
}  // namespace operation_test
