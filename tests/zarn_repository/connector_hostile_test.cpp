// The connector against repositories that try to do harm with validly signed or unsigned data:
// what a failed metadata download leaves behind, executable paths, rollbacks, a metadata folder
// that is a link, local repositories that are not made of files, and cancellation.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <future>

#include "common/core/cancel.hpp"
#include "common/integrity/clock.hpp"
#include "tests/repo_builder/folder_server.hpp"
#include "tests/zarn_repository/connector_test_support.hpp"
#include "zarn/repository/limits.hpp"

namespace connector_test {
namespace {

using testing_support::readFile;

class HostileRepository : public RepositoryTest {
protected:
    zarn_repository::RepositoryConnector open() {
        auto connector = zarn_repository::NewRepository(
            {repo().string(), zarn_repository::RepositoryType::Local, "", ""}, "app",
            target().string());
        EXPECT_TRUE(connector) << connector.error().message();
        return std::move(*connector);
    }
    core::Status download() {
        auto connector = open();
        return connector.DownloadMetadata();
    }
    std::map<std::string, std::string> storedMetadata() {
        std::map<std::string, std::string> stored;
        for (const char* name : {"repository.json", "repository.json.asc", "_keys/public.gpg"}) {
            stored[name] = readFile(appFolder() / name);
        }
        return stored;
    }
    // Entries of the application folder other than the three metadata files and the key folder.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(appFolder())) {
            std::string name = entry.path().filename().string();
            if (name != "repository.json" && name != "repository.json.asc" && name != "_keys") {
                names.push_back(name);
            }
        }
        return names;
    }
};

// A server without the root's certification changes the document; the stored copy, which the
// exe-path query reads, stays the verified one.
TEST_F(HostileRepository, FailedDownloadKeepsThePreviousVerifiedCopy) {
    build();
    ASSERT_TRUE(download());
    const auto verified = storedMetadata();

    repoSpec.versions[0].exePath = "../../../../tmp/evil.exe";
    build();
    ASSERT_TRUE(repo_builder::UseUncertifiedKey(repo()));
    auto failed = download();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("failed to verify public key signature"));

    EXPECT_EQ(storedMetadata(), verified);
    EXPECT_TRUE(leftovers().empty());
    auto plain = zarn_repository::NewPlainRepository("app", target().string());
    auto exe = plain.ReadExePath("1.0");
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(*exe, "bin/game.exe");
}

// Executable paths obey the rule of every other repository path, even when validly signed.
TEST_F(HostileRepository, ExecutablePathsMustStayInsideTheInstallation) {
    repoSpec.versions[0].exePath = "../../../../tmp/evil.exe";
    repoSpec.versions[1].exePath = "/tmp/evil.exe";
    build();
    ASSERT_TRUE(download());
    auto plain = zarn_repository::NewPlainRepository("app", target().string());
    for (const char* version : {"1.0", "1.1"}) {
        auto exe = plain.ReadExePath(version);
        ASSERT_FALSE(exe) << version;
        EXPECT_TRUE(exe.error().message().starts_with(
            fmt::format("executable path of version {}: path ", version)))
            << exe.error().message();
    }
}

// A server or cache out of step serves an older, validly signed document: it is not used, and
// the run goes on with the stored, newer copy, which stays in place; a warning names the source.
// A deliberate rollback is allowed by the setting.
TEST_F(HostileRepository, OlderDocumentIsPassedOverForTheStoredOneUnlessRollbackIsAllowed) {
    repoSpec.lastUpdated = 1700000000;  // 2023-11-14T22:13:20Z
    build();
    ASSERT_TRUE(download());
    ASSERT_TRUE(download()) << "the same document again is no rollback";
    const auto newer = storedMetadata();

    repoSpec.lastUpdated = 1600000000;  // 2020-09-13T12:26:40Z
    repoSpec.versionOrder = std::vector<std::string>{"1.0"};
    build();
    auto log = testing_support::captureLog();
    auto connector = open();
    auto stale = connector.DownloadMetadata();
    orvane_log::setOutput(nullptr);
    ASSERT_TRUE(stale) << stale.error().message();
    EXPECT_EQ(connector.Info().MetaData.VersionOrder, (std::vector<std::string>{"1.0", "1.1"}));
    EXPECT_TRUE(log->has("repository", orvane_log::Level::Warning,
                         fmt::format("{} serves repository.json last updated "
                                     "2020-09-13T12:26:40Z, older than the stored copy "
                                     "(2023-11-14T22:13:20Z): a server or cache out of step; "
                                     "going on with the stored copy",
                                     repo().string())))
        << log->all();
    EXPECT_EQ(storedMetadata(), newer);
    EXPECT_TRUE(leftovers().empty());
    // The stored copy answers what a download would have: the manifests it verifies with.
    auto manifest = connector.GetCompleteManifest("1.0", nullptr);
    EXPECT_TRUE(manifest) << manifest.error().message();

    zarn_repository::DownloadSettings settings;
    settings.allowRollback = true;
    zarn_repository::SetDownloadSettings(settings);
    auto rolledBack = open();
    auto allowed = rolledBack.DownloadMetadata();
    zarn_repository::SetDownloadSettings({});
    ASSERT_TRUE(allowed) << allowed.error().message();
    EXPECT_EQ(rolledBack.Info().MetaData.VersionOrder, std::vector<std::string>{"1.0"});
}

// One signed time stands for one document: another document of the stored one's time is refused,
// and the stored copy stays.
TEST_F(HostileRepository, AnotherDocumentOfTheStoredTimeIsRefused) {
    repoSpec.lastUpdated = 1700000000;
    build();
    ASSERT_TRUE(download());
    const auto stored = storedMetadata();

    repoSpec.versionOrder = std::vector<std::string>{"1.0"};
    build();
    auto refused = download();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "repository.json was last updated 2023-11-14T22:13:20Z, as the stored copy was, but "
              "is another document; refusing it");
    EXPECT_EQ(storedMetadata(), stored);
}

// Going on with the stored copy is no way round its expiry: a server that serves only old
// documents cannot keep an installation on the stored copy for ever.
TEST_F(HostileRepository, AStoredCopyPastItsExpiryDoesNotStandInForAStaleDocument) {
    const std::int64_t now = integrity::ClockNow();
    repoSpec.lastUpdated = now - 7200;
    repoSpec.expires = now + 3600;
    build();
    ASSERT_TRUE(download());

    repoSpec.lastUpdated = now - 9000;
    repoSpec.expires = std::nullopt;
    build();
    integrity::SetClock([now] { return now + 7200; });
    auto refused = download();
    integrity::SetClock({});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("repository.json expired at"))
        << refused.error().message();
}

// A publisher whose clock runs ahead writes documents dated in the future: within the allowed
// skew they are taken; beyond it the error names the clock, with both times.
TEST_F(HostileRepository, DocumentsFromTheNearFutureAreTaken) {
    struct Case {
        const char* name;
        std::int64_t ahead;  // seconds the document's date lies ahead of the clock here
        bool accepted;
    };
    const Case cases[] = {
        {"two minutes ahead", 120, true},
        {"at the allowed skew", integrity::DEFAULT_CLOCK_SKEW_SECONDS, true},
        {"an hour ahead", 3600, false},
    };
    const std::int64_t now = integrity::ClockNow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        repoSpec.lastUpdated = now + c.ahead;
        build();
        integrity::SetClock([now] { return now; });
        auto st = download();
        integrity::SetClock({});
        if (c.accepted) {
            EXPECT_TRUE(st) << st.error().message();
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(
            st.error().message(),
            fmt::format("the clock of this computer is off: repository.json was made at "
                        "{}, 3600 seconds ahead of the time here ({}), more than the 300 "
                        "seconds allowed (the setting AllowedClockSkew); set the date and "
                        "time (the setting AllowExpiredMetadata skips the check)",
                        integrity::FormatUnixTime(now + 3600), integrity::FormatUnixTime(now)));
        EXPECT_FALSE(fs::exists(appFolder() / "repository.json"));
    }
}

// Copies the signed manifest of `from` (a repository folder path) under `into` as the manifest
// of the folder `to`, as a server mixing publications does.
void serveManifestAs(const fs::path& from, const fs::path& into, std::string_view to) {
    fs::create_directories(into / to);
    for (const char* name : {"manifest", "manifest.asc"}) {
        // Removed first: the Windows build's copy_file refuses to overwrite ("File exists").
        fs::remove(into / to / name);
        fs::copy_file(from / name, into / to / name);
    }
}

// One signed document pins one set of manifests. A server that serves a validly signed manifest
// of another publication under a listed path (the first build of a republished version, another
// product of the same key) or under a path the document does not name is refused; documents of
// publishers from before the list are still read as before.
TEST_F(HostileRepository, ManifestsMustBeTheOnesTheDocumentLists) {
    struct Case {
        const char* name;
        bool listsManifests;
        std::string message;  // empty: the manifest is taken
    };
    const Case cases[] = {
        {"listed", true, "the manifest 1.0/complete/manifest is not the one repository.json lists"},
        {"from before the list", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "first");
        fs::remove_all(repo());
        fs::remove_all(target());
        // The first build of 1.0, then 1.0 republished with other content.
        repoSpec = repo_builder::SampleRepo();
        repoSpec.listsManifests = c.listsManifests;
        ASSERT_TRUE(repo_builder::Build(repoSpec, dir / "first"));
        repoSpec.versions[0].files[1].content = "game 1.0, fixed";
        repoSpec.lastUpdated += 60;
        build();
        serveManifestAs(dir / "first/1.0/complete", repo(), "1.0/complete");

        auto connector = open();
        ASSERT_TRUE(connector.DownloadMetadata());
        auto old = connector.GetCompleteManifest("1.0", nullptr);
        if (c.message.empty()) {
            EXPECT_TRUE(old) << old.error().message();
            continue;
        }
        ASSERT_FALSE(old);
        EXPECT_TRUE(old.error().message().starts_with(c.message)) << old.error().message();
    }
}

TEST_F(HostileRepository, AManifestTheDocumentDoesNotNameIsRefused) {
    build();
    serveManifestAs(repo() / "1.1/1.0_to_1.1", repo(), "1.1/0.9_to_1.1");
    auto connector = open();
    ASSERT_TRUE(connector.DownloadMetadata());
    auto unlisted = connector.fetchManifest("1.1/0.9_to_1.1", nullptr);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().message(),
              "repository.json does not list the manifest 1.1/0.9_to_1.1/manifest; refusing it");
}

// The installers of a version are checked against that version's own dependency manifest: the
// signed dependency folder of 1.1 served for 1.2 (an older, vulnerable installer) never reaches
// the installation, whether the document lists its manifests or only the manifest names its
// version.
TEST_F(HostileRepository, AnOlderVersionsInstallersServedForANewerOneAreRefused) {
    struct Case {
        const char* name;
        bool listsManifests;
        std::string message;
    };
    const Case cases[] = {
        {"listed", true,
         "the manifest 1.2/_dependencies/manifest is not the one repository.json lists"},
        {"named version only", false,
         "the manifest 1.2/_dependencies/manifest is of version 1.1, not 1.2; refusing it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repo());
        fs::remove_all(target());
        repoSpec = repo_builder::SampleRepo();
        repoSpec.listsManifests = c.listsManifests;
        repo_builder::VersionSpec v12 = repoSpec.versions[1];
        v12.name = "1.2";
        v12.dependencies[0].files[0].content = "installer bytes, fixed";
        repoSpec.versions.push_back(v12);
        build();
        fs::remove_all(repo() / "1.2/_dependencies");
        fs::copy(repo() / "1.1/_dependencies", repo() / "1.2/_dependencies",
                 fs::copy_options::recursive);

        auto connector = open();
        ASSERT_TRUE(connector.DownloadMetadata());
        auto files = core::makeQueue<progress::FileProgress>();
        auto stages = core::makeQueue<progress::StageProgress>();
        auto st =
            connector.DownloadDependencies("1.2", {"vcredist"}, {.Stages = stages, .Files = files});
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
        EXPECT_FALSE(fs::exists(appFolder() / "1.2/_dependencies/vcredist/vc_redist.x64.exe"));
    }
}

// A patch or anybody else may have put a link where the metadata folder or the application folder
// belongs; nothing is written through it.
TEST_F(HostileRepository, MetadataFolderThatIsALinkIsNeverWrittenThrough) {
    build();
    const fs::path elsewhere = dir / "elsewhere";
    for (const fs::path& link : {target() / ".zarn", target() / ".zarn" / "app"}) {
        SCOPED_TRACE(link.string());
        fs::remove_all(target());
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        fs::create_directories(link.parent_path());
        fs::create_symlink(elsewhere, link);

        auto connector = open();
        auto st = connector.DownloadMetadata();
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find("is a symbolic link"), std::string::npos)
            << st.error().message();
        EXPECT_FALSE(connector.WriteVersion("1.0"));
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// Named pipes and device files are made the POSIX way.
#ifndef _WIN32
// A named pipe would hold the fetch for ever and a device would never end: a local repository
// is made of files and folders only.
TEST_F(HostileRepository, LocalRepositoryRefusesAnythingButFilesAndFolders) {
    build();
    const fs::path document = repo() / "repository.json";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(document.c_str(), 0600), 0); }},
        {"link to a device", [&] { fs::create_symlink("/dev/null", document); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(document);
        c.make();
        auto pending = std::async(std::launch::async, [&] { return download(); });
        if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Release a reader stuck on the pipe, so that the test ends.
            int fd = ::open(document.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "the fetch did not end";
        }
        auto st = pending.get();
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find("is not a regular file"), std::string::npos)
            << st.error().message();
    }
}
#endif  // _WIN32

TEST_F(HostileRepository, MetadataDownloadHonoursCancellation) {
    build();
    repo_builder::FolderServer server(repo());
    auto connector = zarn_repository::NewRepository(
        {server.url(), zarn_repository::RepositoryType::Url, "", ""}, "app", target().string());
    ASSERT_TRUE(connector) << connector.error().message();
    std::stop_source cancel;
    cancel.request_stop();
    auto st = connector->DownloadMetadata({.Cancel = cancel.get_token()});
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::isCancelled(st.error())) << st.error().message();
    EXPECT_FALSE(fs::exists(appFolder() / "repository.json"));
}

}  // namespace
}  // namespace connector_test
