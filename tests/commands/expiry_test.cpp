// Metadata that expires: a downloaded document past the expiry it carries is refused and the
// stored verified copy kept; one within it, or without the field, is accepted; the
// configuration may allow expired documents; a clock before the document's lastUpdated is
// reported as a clock problem.

#include <gtest/gtest.h>

#include <chrono>

#include "tests/commands/operation_fixture.hpp"
#include "zarn/commands/versions.hpp"
#include "zarn/repository/limits.hpp"

namespace operation_test {
namespace {

using testing_support::readFile;

constexpr std::int64_t DAY = 24 * 3600;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Expiry : public OperationTest {
protected:
    void TearDown() override {
        zarn_repository::SetDownloadSettings({});
        OperationTest::TearDown();
    }
    // The example repository with the given lastUpdated and expires, built afresh.
    repo_builder::RepoLayout publish(std::int64_t lastUpdated,
                                     std::optional<std::int64_t> expires) {
        auto layout = exampleSpec();
        layout.lastUpdated = lastUpdated;
        layout.expires = expires;
        fs::remove_all(repo());
        build(layout);
        return layout;
    }
    core::Result<std::string> exePath(const std::string& version) {
        options::ExePathOptions o;
        o.AppName = APP;
        o.TargetDirectory = target().string();
        o.TargetVersion = version;
        return commands::GetExePath(&o);
    }
};

TEST_F(Expiry, OnlyADocumentPastItsExpiryIsRefused) {
    const std::int64_t now = nowSeconds();
    struct Case {
        const char* name;
        std::optional<std::int64_t> expires;
        bool allowExpired;
        bool installs;
    };
    const Case cases[] = {
        {"without the field", std::nullopt, false, true},
        {"within its expiry", now + DAY, false, true},
        {"past its expiry", now - DAY, false, false},
        {"past its expiry, allowed by the configuration", now - DAY, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        // 1.0 installed from a document that never expires, then 1.1 asked for from a newer one.
        const auto layout = publish(now - 10 * DAY, std::nullopt);
        ASSERT_TRUE(patch(patchOptions("1.0"))) << log->all();
        const std::string storedBefore = readFile(appFolder(target()) / "repository.json");
        publish(now - 5 * DAY, c.expires);
        zarn_repository::SetDownloadSettings({.allowExpiredMetadata = c.allowExpired});

        auto result = patch(patchOptions("1.1"));
        if (c.installs) {
            ASSERT_TRUE(result) << log->all();
            EXPECT_EQ(installedVersion(target()), "1.1");
            EXPECT_EQ(tree(target()), filesOf(layout, "1.1"));
            EXPECT_EQ(readFile(appFolder(target()) / "repository.json"),
                      readFile(repo() / "repository.json"));
            continue;
        }
        ASSERT_FALSE(result);
        const std::string& message = result.error().message();
        EXPECT_NE(message.find("repository.json expired at "), std::string::npos) << message;
        EXPECT_NE(message.find("AllowExpiredMetadata"), std::string::npos) << message;
        EXPECT_EQ(result.error().failure(), core::Failure::DownloadingMetadata);
        EXPECT_TRUE(result.error().has(core::Failure::MetadataExpired));
        // Nothing installed; the stored verified copy is kept and still answers exe-path.
        EXPECT_EQ(installedVersion(target()), "1.0");
        EXPECT_EQ(tree(target()), filesOf(layout, "1.0"));
        EXPECT_EQ(readFile(appFolder(target()) / "repository.json"), storedBefore);
        auto exe = exePath("1.0");
        ASSERT_TRUE(exe) << exe.error().message();
        EXPECT_EQ(*exe, "bin/game");
    }
}

TEST_F(Expiry, AFirstInstallFromAnExpiredDocumentLeavesNothingInstalled) {
    const std::int64_t now = nowSeconds();
    publish(now - 10 * DAY, now - DAY);
    auto result = patch(patchOptions("1.0"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("expired"), std::string::npos);
    EXPECT_TRUE(tree(target()).empty());
    EXPECT_FALSE(fs::exists(appFolder(target()) / "repository.json"));
}

// A document written "in the future" means the clock here is wrong, not that the repository
// attacks: the error says so instead of speaking of an expiry.
TEST_F(Expiry, AClockBeforeTheDocumentIsReportedAsAClockProblem) {
    const std::int64_t now = nowSeconds();
    publish(now + 400 * DAY, now + 410 * DAY);
    auto result = patch(patchOptions("1.0"));
    ASSERT_FALSE(result);
    const std::string& message = result.error().message();
    EXPECT_NE(message.find("the clock of this computer is far off"), std::string::npos) << message;
    EXPECT_EQ(message.find("expired"), std::string::npos) << message;

    zarn_repository::SetDownloadSettings({.allowExpiredMetadata = true});
    EXPECT_TRUE(patch(patchOptions("1.0"))) << log->all();
}

}  // namespace
}  // namespace operation_test
