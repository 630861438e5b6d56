// An installation that other accounts may write: the stored metadata is never writable by them,
// and the rollback floor survives whatever they do to the stored document.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/support/environment.hpp"
#include "tests/zarn_repository/connector_test_support.hpp"
#include "zarn/repository/limits.hpp"
#include "zarn/repository/rollback_floor.hpp"

namespace connector_test {
namespace {

using testing_support::writeFile;

class SharedInstallation : public RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        // This account's floors, apart from the installation.
        environment.set("ZARN_STATE_DIR", (dir / "state").string());
    }

    core::Status download() {
        auto connector = zarn_repository::NewRepository(
            {repo().string(), zarn_repository::RepositoryType::Local, "", ""}, "app",
            target().string());
        if (!connector) return std::unexpected(connector.error());
        return connector->DownloadMetadata();
    }

    // Publishes the repository as last updated at `when`.
    void publish(std::int64_t when) {
        repoSpec.lastUpdated = when;
        build();
    }

    testing_support::ScopedEnvironment environment;
};

constexpr std::int64_t OLDER = 1600000000;  // 2020-09-13T12:26:40Z
constexpr std::int64_t NEWER = 1700000000;  // 2023-11-14T22:13:20Z

const char* const ROLLBACK_REFUSED =
    "repository.json was last updated 2020-09-13T12:26:40Z, before the newest copy this account "
    "accepted for the installation (2023-11-14T22:13:20Z); refusing to roll back (the setting "
    "AllowRollback permits it)";

#ifndef _WIN32
// Under any umask the three stored files are at most readable by others, never writable.
TEST_F(SharedInstallation, StoredMetadataIsNeverWritableByOtherAccounts) {
    build();
    struct Case {
        mode_t umask;
        fs::perms expected;
    };
    for (const Case& c :
         {Case{077, fs::perms(0600)}, Case{022, fs::perms(0644)}, Case{002, fs::perms(0644)}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
        fs::remove_all(target());
        const mode_t previous = ::umask(c.umask);
        auto downloaded = download();
        ::umask(previous);
        ASSERT_TRUE(downloaded) << downloaded.error().message();
        for (const char* name : {"repository.json", "repository.json.asc", "_keys/public.gpg"}) {
            EXPECT_EQ(fs::status(appFolder() / name).permissions(), c.expected) << name;
        }
    }
}
#endif

// Another account that may write the installation replaces the stored document with garbage
// (which fails its check, so the stored copy gives no floor) or with an older signed copy; the
// floor this account keeps still refuses the replayed older document.
TEST_F(SharedInstallation, TheRollbackFloorSurvivesTheStoredDocument) {
    publish(OLDER);
    const fs::path olderCopy = dir / "older";
    fs::copy(repo(), olderCopy, fs::copy_options::recursive);
    publish(NEWER);
    ASSERT_TRUE(download());

    struct Case {
        std::string name;
        bool olderCopyStored;  // else garbage
    };
    for (const Case& c : {Case{"garbage", false}, Case{"an older signed copy", true}}) {
        SCOPED_TRACE(c.name);
        if (c.olderCopyStored) {
            for (const char* name : {"repository.json", "repository.json.asc"}) {
                fs::remove(appFolder() / name);
                fs::copy_file(olderCopy / name, appFolder() / name);
            }
        } else {
            writeFile(appFolder() / "repository.json", "not a document");
        }
        fs::remove_all(repo());
        fs::copy(olderCopy, repo(), fs::copy_options::recursive);
        auto replayed = download();
        ASSERT_FALSE(replayed);
        EXPECT_EQ(replayed.error().message(), ROLLBACK_REFUSED);
    }

    // Without the kept floor the garbage would have let the old document in.
    fs::remove_all(dir / "state");
    writeFile(appFolder() / "repository.json", "not a document");
    EXPECT_TRUE(download());
}

// A deliberate rollback moves the floor down with it, so later runs take the document the
// repository now serves.
TEST_F(SharedInstallation, AnAllowedRollbackMovesTheFloorDown) {
    publish(NEWER);
    ASSERT_TRUE(download());
    publish(OLDER);
    ASSERT_TRUE(download()) << "passed over for the stored newer copy";
    EXPECT_NE(testing_support::readFile(appFolder() / "repository.json").find("2023-11-14"),
              std::string::npos);

    zarn_repository::DownloadSettings settings;
    settings.allowRollback = true;
    zarn_repository::SetDownloadSettings(settings);
    auto allowed = download();
    zarn_repository::SetDownloadSettings({});
    ASSERT_TRUE(allowed) << allowed.error().message();
    writeFile(appFolder() / "repository.json", "not a document");
    EXPECT_TRUE(download());
}

#ifndef _WIN32
// A floors folder that another account could change is not trusted: nothing is kept in it and
// nothing read from it counts.
TEST_F(SharedInstallation, AFloorFolderOthersCanWriteIsNotUsed) {
    writeFile(appFolder() / "version", "1.0");  // an installation, not a new one
    const fs::path floors = dir / "state" / "floors";
    fs::create_directories(floors);
    fs::permissions(floors, fs::perms(0777));
    repository::DateTime when;
    when.unixSeconds = NEWER;
    auto kept = zarn_repository::RecordRollbackFloor(appFolder(), when,
                                                     zarn_repository::FloorChange::RaiseOnly);
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().message().find("is not a folder of this account's alone"),
              std::string::npos)
        << kept.error().message();

    fs::permissions(floors, fs::perms(0700));
    ASSERT_TRUE(zarn_repository::RecordRollbackFloor(appFolder(), when,
                                                     zarn_repository::FloorChange::RaiseOnly));
    EXPECT_EQ(zarn_repository::RollbackFloor(appFolder(), std::nullopt), when);
    fs::permissions(floors, fs::perms(0777));
    EXPECT_EQ(zarn_repository::RollbackFloor(appFolder(), std::nullopt), std::nullopt);
}
#endif

// The floor only goes up, unless a deliberate rollback sets it.
TEST_F(SharedInstallation, TheKeptFloorOnlyRisesUnlessSet) {
    writeFile(appFolder() / "version", "1.0");  // an installation, not a new one
    auto at = [](std::int64_t seconds) {
        repository::DateTime t;
        t.unixSeconds = seconds;
        return t;
    };
    using zarn_repository::FloorChange;
    struct Step {
        std::int64_t accepted;
        FloorChange change;
        std::int64_t floor;
    };
    const Step steps[] = {{OLDER, FloorChange::RaiseOnly, OLDER},
                          {NEWER, FloorChange::RaiseOnly, NEWER},
                          {OLDER, FloorChange::RaiseOnly, NEWER},
                          {OLDER, FloorChange::Set, OLDER}};
    for (const auto& s : steps) {
        ASSERT_TRUE(zarn_repository::RecordRollbackFloor(appFolder(), at(s.accepted), s.change));
        EXPECT_EQ(zarn_repository::RollbackFloor(appFolder(), std::nullopt), at(s.floor));
    }
    // The later of the kept floor and the stored document's counts.
    EXPECT_EQ(zarn_repository::RollbackFloor(appFolder(), at(NEWER)), at(NEWER));
    // Another installation has a floor of its own.
    EXPECT_EQ(zarn_repository::RollbackFloor(dir / "other", std::nullopt), std::nullopt);
    // A removed installation installs anew from whatever is served.
    fs::remove_all(appFolder());
    EXPECT_EQ(zarn_repository::RollbackFloor(appFolder(), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace connector_test
