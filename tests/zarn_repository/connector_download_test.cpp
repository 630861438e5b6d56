// The connector against real signed repositories, served from a local directory and over HTTP by
// an in-process server: metadata download and verification, manifests, patch and dependency
// folders, and the damaged repositories that must be refused.

#include <httplib.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "common/core/cancel.hpp"
#include "common/integrity/hash.hpp"
#include "orvane-log/log.hpp"
#include "tests/repo_builder/cdn_stand_in.hpp"
#include "tests/repo_builder/folder_server.hpp"
#include "tests/zarn_repository/connector_test_support.hpp"
#include "zarn/repository/resume.hpp"

namespace connector_test {
namespace {

using progress::FileProgress;
using progress::StageProgress;

enum class Kind { Local, Url, Cdn };

// gtest appends the returned text to the test name, so each must be unique and consist of letters,
// digits or underscores.
std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
    switch (info.param) {
        case Kind::Local: return "local";
        case Kind::Url: return "url";
        case Kind::Cdn: return "cdn";
    }
    return "";
}

// Changes to repoSpec must be made before open(), since that is where the repository is built and
// signed. Tests that expect the metadata download to succeed use openWithMetadata(); the one that
// may see it fail calls open() and downloads by itself.
class ConnectorTest : public RepositoryTest, public ::testing::WithParamInterface<Kind> {
protected:
    // Builds the repository (with optional damage) and opens a connector on it.
    zarn_repository::RepositoryConnector open(
        const std::function<core::Status(const fs::path&)>& damage = nullptr) {
        build();
        // Damage is done after signing and before the connector exists, so the signatures still
        // describe the undamaged content.
        if (damage) {
            auto st = damage(repo());
            EXPECT_TRUE(st) << st.error().message();
        }
        // A Result needs some value to start from; each branch below replaces it.
        core::Result<zarn_repository::RepositoryConnector> connector = core::fail("not opened");
        if (GetParam() == Kind::Local) {
            connector = zarn_repository::NewRepository(
                {repo().string(), zarn_repository::RepositoryType::Local, "", ""}, "app",
                target().string());
        } else if (GetParam() == Kind::Cdn) {
            // The server is started once per test and kept: a later open() rebuilds the repository
            // at the same path, and the running server goes on serving that folder.
            if (!cdn) cdn = std::make_unique<repo_builder::CdnStandIn>(repo());
            // For a CDN the first field is the repository's name and the address goes third,
            // followed by the session token; a Url repository has its address in the first field.
            connector = zarn_repository::NewRepository(
                {"testrepo", zarn_repository::RepositoryType::Cdn, cdn->url(), "session-token"},
                "app", target().string());
        } else {
            if (!server) server = std::make_unique<repo_builder::FolderServer>(repo());
            connector = zarn_repository::NewRepository(
                {server->url(), zarn_repository::RepositoryType::Url, "", ""}, "app",
                target().string());
        }
        EXPECT_TRUE(connector) << connector.error().message();
        return std::move(*connector);
    }

    // Opens and downloads the metadata, which every folder download needs first.
    zarn_repository::RepositoryConnector openWithMetadata(
        const std::function<core::Status(const fs::path&)>& damage = nullptr) {
        auto connector = open(damage);
        auto st = connector.DownloadMetadata();
        EXPECT_TRUE(st) << st.error().message();
        return connector;
    }

    // Both stay null for Local. As fixture members they outlive the connectors, which are locals
    // of the test bodies.
    std::unique_ptr<repo_builder::FolderServer> server;
    std::unique_ptr<repo_builder::CdnStandIn> cdn;
};

TEST_P(ConnectorTest, DownloadsVerifiesAndParsesTheMetadata) {
    auto connector = open();
    auto files = core::makeQueue<FileProgress>();
    auto stages = core::makeQueue<StageProgress>();
    auto st = connector.DownloadMetadata({.Stages = stages, .Files = files});
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(connector.Info().MetaData.VersionOrder, (std::vector<std::string>{"1.0", "1.1"}));
    EXPECT_EQ(connector.Info().MetaData.Versions.at("1.1").ExePath, "bin/game11.exe");
    // Compares content rather than existence, because the signature covers the exact bytes.
    for (const char* name : {"repository.json", "repository.json.asc", "_keys/public.gpg"}) {
        EXPECT_EQ(testing_support::readFile(appFolder() / name),
                  testing_support::readFile(repo() / name))
            << name;
    }

    auto records = drain(stages);
    ASSERT_EQ(records.size(), 4u);
    // Done runs 0, 1, 2, 3 while in progress runs 3, 2, 1, 0, so the two add up to the total in
    // each record. This stage counts files; its byte amount stays 0.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].StageId, progress::STAGE_DOWNLOAD_METADATA);
        EXPECT_EQ(records[i].OperationsTotal, 3);
        EXPECT_EQ(records[i].OperationsInProgress, 3 - i);
        EXPECT_EQ(records[i].OperationsDone, i);
        EXPECT_EQ(records[i].AmountOfBytes, 0);
    }
    // A file can have several progress records, so the names are collapsed into a set.
    auto names = filenames(drain(files));
    std::set<std::string> finished(names.begin(), names.end());
    EXPECT_TRUE(finished.contains("repository.json"));
    EXPECT_TRUE(finished.contains("_keys/public.gpg"));
}

// One way to spoil a repository and the refusal it must cause. With patchDownload true the
// metadata has to download cleanly and the patch download has to fail. alsoCheck may be null;
// otherwise it runs after the failure with the connector and the application folder.
struct DamageCase {
    const char* name;
    std::function<core::Status(const fs::path&)> damage;
    bool patchDownload;   // false: the metadata download fails
    std::string message;  // the failure begins with this text
    std::function<void(const zarn_repository::RepositoryConnector&, const fs::path& app)> alsoCheck;
};

TEST_P(ConnectorTest, DamagedRepositoriesAreRefused) {
    const DamageCase cases[] = {
        {"uncertified key", repo_builder::UseUncertifiedKey, false,
         "failed to verify public key signature: found no signature from the root key",
         [](const auto&, const fs::path& app) {
             // Nothing unverified is left where exe-path would read it, staging included.
             EXPECT_FALSE(fs::exists(app / "_keys/public.gpg"));
             EXPECT_FALSE(fs::exists(app / "repository.json"));
             // is_empty throws for a path that does not exist, so existence is asked first.
             EXPECT_TRUE(!fs::exists(app) || fs::is_empty(app));
         }},
        {"changed repository.json", repo_builder::ChangeMetadataAfterSigning, false,
         "failed to verify repository.json signature: ",
         [](const auto& connector, const fs::path&) {
             // Metadata whose signature does not match must not show up in Info() either.
             EXPECT_TRUE(connector.Info().MetaData.Versions.empty());
         }},
        {"missing manifest.asc",
         [](const fs::path& root) {
             // The manifest itself stays, so this case ends in a fetch error and not in a
             // signature error.
             return repo_builder::RemoveSignature(root, "1.1/1.0_to_1.1/manifest");
         },
         true, "Couldn't fetch file: 1.1/1.0_to_1.1/manifest.asc (",
         [](const auto&, const fs::path& app) {
             // The manifest is verified before the files it lists are fetched, so the zip must not
             // be there.
             EXPECT_FALSE(fs::exists(app / "1.1/1.0_to_1.1/1.0_to_1.1.zip"));
         }},
        {"tampered patch file",
         [](const fs::path& root) {
             // Manifest and signature are intact here and pass; the change is found when the
             // file's hash is compared with the manifest entry.
             return repo_builder::TamperFile(root, "1.1/1.0_to_1.1/1.0_to_1.1.zip");
         },
         true,
         "patch file 1.0_to_1.1.zip does not match the signed manifest: integrity.checkFile: "
         "File hash not correct",
         nullptr},
        {"tampered manifest",
         [](const fs::path& root) {
             // The signature file is untouched but no longer fits the manifest, so the download
             // stops before any listed file.
             return repo_builder::TamperFile(root, "1.1/1.0_to_1.1/manifest");
         },
         true, "failed to verify manifest signature: ",
         [](const auto&, const fs::path& app) {
             EXPECT_FALSE(fs::exists(app / "1.1/1.0_to_1.1/1.0_to_1.1.zip"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an undamaged repository and an empty target; files left by an earlier
        // case would break the checks that something is absent. In the first round there is
        // nothing to remove, which remove_all accepts.
        fs::remove_all(repo());
        fs::remove_all(target());
        auto connector = open(c.damage);
        core::Status st = connector.DownloadMetadata();
        if (c.patchDownload) {
            ASSERT_TRUE(st) << st.error().message();
            auto files = core::makeQueue<FileProgress>();
            auto stages = core::makeQueue<StageProgress>();
            st = connector.DownloadPatch("1.0", "1.1", {.Stages = stages, .Files = files});
        }
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
        // The FetchingFile mark must be set exactly when a file could not be fetched. Of these
        // cases that is just the missing manifest.asc; verification failures must not carry it.
        EXPECT_EQ(st.error().has(core::Failure::FetchingFile),
                  c.message.starts_with("Couldn't fetch file"));
        if (c.alsoCheck) c.alsoCheck(connector, appFolder());
    }
}

TEST_P(ConnectorTest, DownloadsAPatchWithItsStageRecords) {
    auto connector = openWithMetadata();
    auto files = core::makeQueue<FileProgress>();
    auto stages = core::makeQueue<StageProgress>();
    auto st = connector.DownloadPatch("1.0", "1.1", {.Stages = stages, .Files = files});
    ASSERT_TRUE(st) << st.error().message();

    const fs::path patch = appFolder() / "1.1/1.0_to_1.1";
    EXPECT_EQ(testing_support::readFile(patch / "1.0_to_1.1.zip"), "delta");
    EXPECT_EQ(testing_support::readFile(patch / "data/extra.bin"), "xx");
    EXPECT_TRUE(fs::is_directory(patch / "data"));

    // The opening record counts every entry (the directory too) and all bytes; then one record
    // per completed non-empty file.
    auto records = drain(stages);
    // The entries are the zip with 5 bytes ("delta"), extra.bin with 2 bytes ("xx") and the
    // directory data, hence 3 operations and 7 bytes. The directory gets no record of its own, so
    // there are 1 + 2 records and the last one says 2 done out of 3.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].StageId, progress::STAGE_DOWNLOAD_PATCH);
    EXPECT_EQ(records[0].OperationsTotal, 3);
    EXPECT_EQ(records[0].OperationsDone, 0);
    EXPECT_EQ(records[0].AmountOfBytes, 7);
    EXPECT_EQ(records[0].AmountOfBytesProcessed, 0);
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].OperationsInProgress, 1);
        EXPECT_EQ(records[i].OperationsDone, static_cast<int>(i));
        EXPECT_EQ(records[i].AmountOfBytes, 7);
    }
    // After the second file the processed bytes reach the announced total, 5 + 2.
    EXPECT_EQ(records.back().AmountOfBytesProcessed, 7);

    // Every file record is passed on; each file shows up complete at least once.
    std::set<std::string> complete;
    for (const auto& r : drain(files)) {
        if (r.Size == r.Completed) complete.insert(r.Filename);
    }
    EXPECT_EQ(complete, (std::set<std::string>{"1.1/1.0_to_1.1/1.0_to_1.1.zip",
                                               "1.1/1.0_to_1.1/data/extra.bin"}));
}

TEST_P(ConnectorTest, FetchesTheCompleteManifest) {
    auto connector = openWithMetadata();
    auto m = connector.GetCompleteManifest("1.0", nullptr);
    ASSERT_TRUE(m) << m.error().message();
    // Directories are entries too: the first one is a directory, so 3 is not the number of files.
    ASSERT_EQ(m->FileEntries.size(), 3u);
    EXPECT_EQ(m->FileEntries[1].Path(), "bin/game.exe");
    EXPECT_EQ(m->FileEntries[1].Size, 8);
    EXPECT_TRUE(m->FileEntries[0].IsDir());
    EXPECT_TRUE(fs::exists(appFolder() / "1.0/complete/manifest.asc"));
}

// Only the entries below one of the prefixes are downloaded; the prefix is a plain text prefix,
// so "vc" selects "vcredist/..." and "vc2/..." alike.
TEST_P(ConnectorTest, DownloadsTheSelectedDependencies) {
    // Added before the connector is opened, because opening builds the repository. Its name shares
    // the beginning "vc" with vcredist, which the prefix cases depend on.
    repoSpec.versions[1].dependencies.push_back(repo_builder::DependencySpec{
        .path = "vc2", .exePath = "vc2/y.exe", .files = {{"y.exe", "why"}}});
    struct Case {
        std::vector<std::string> prefixes;
        std::set<std::string> expected;
    };
    // An empty list selects nothing rather than everything, and a prefix that matches no entry is
    // not an error.
    const Case cases[] = {
        {{}, {}},
        {{"vc"}, {"vcredist/vc_redist.x64.exe", "vcredist/readme.txt", "vc2/y.exe"}},
        {{"vcredist/"}, {"vcredist/vc_redist.x64.exe", "vcredist/readme.txt"}},
        {{"directx", "vc2"}, {"directx/dxsetup.exe", "vc2/y.exe"}},
        {{"nothing"}, {}},
    };
    auto connector = openWithMetadata();
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.prefixes, ",")));
        // Removes the files of the previous case, which would otherwise be counted in got. The
        // metadata lies outside this folder, so the same connector can go on.
        fs::remove_all(appFolder() / "1.1");
        auto files = core::makeQueue<FileProgress>();
        auto stages = core::makeQueue<StageProgress>();
        auto st =
            connector.DownloadDependencies("1.1", c.prefixes, {.Stages = stages, .Files = files});
        ASSERT_TRUE(st) << st.error().message();

        std::set<std::string> got;
        const fs::path folder = appFolder() / "1.1/_dependencies";
        // The folder must exist even when nothing is selected, or the iterator throws; the
        // manifest is downloaded into it in every case.
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            std::string rel = fs::relative(e.path(), folder).generic_string();
            // Leaves out manifest and manifest.asc, which lie beside the installers but are not
            // part of the selection.
            if (e.is_regular_file() && !rel.starts_with("manifest")) got.insert(rel);
        }
        EXPECT_EQ(got, c.expected);
        auto records = drain(stages);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].StageId, progress::STAGE_DOWNLOAD_DEPENDENCIES);
        // The total counts the whole manifest, not the selection: it is 4 even when no file is
        // chosen.
        EXPECT_EQ(records[0].OperationsTotal, 4);
        // One opening record and one per downloaded file: "vc" gives 1 + 3, the empty list just 1.
        EXPECT_EQ(records.size(), 1 + c.expected.size());
    }
}

TEST_P(ConnectorTest, RefusesAnInstallerThatDiffersFromTheSignedManifest) {
    // repository.json and the manifest are not touched, so the metadata download still succeeds
    // and the mismatch appears with the installer itself.
    auto connector = openWithMetadata([](const fs::path& root) {
        return repo_builder::TamperFile(root, "1.1/_dependencies/vcredist/vc_redist.x64.exe");
    });
    auto files = core::makeQueue<FileProgress>();
    auto stages = core::makeQueue<StageProgress>();
    auto st =
        connector.DownloadDependencies("1.1", {"vcredist"}, {.Stages = stages, .Files = files});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(
        "dependency file vcredist/vc_redist.x64.exe does not match the signed manifest: "))
        << st.error().message();
    // An installer that was not selected is not checked (and not there).
    auto other =
        connector.DownloadDependencies("1.1", {"directx"}, {.Stages = stages, .Files = files});
    // The same connector stays usable after the refused download.
    EXPECT_TRUE(other) << other.error().message();
}

// A manifest entry whose path climbs out of the application folder stops the download before
// anything is written.
TEST_P(ConnectorTest, RefusesManifestPathsOutsideTheApplicationFolder) {
    // The harmless directory goes first and the escaping entry last. If entries were checked one
    // by one while writing, extra would already exist when the bad path is reached; its absence
    // shows that the whole manifest is checked beforehand.
    repoSpec.patches[2].files.insert(repoSpec.patches[2].files.begin(),
                                     repo_builder::FileSpec{"extra", "", true});
    // Relative to the patch folder, the three steps up leave 1.0_to_1.1, then 1.1, then the
    // application folder, so the file would land directly in .zarn under the target.
    repoSpec.patches[2].files.push_back({"../../../escaped.txt", "evil"});
    auto connector = openWithMetadata();
    auto files = core::makeQueue<FileProgress>();
    auto stages = core::makeQueue<StageProgress>();
    auto st = connector.DownloadPatch("1.0", "1.1", {.Stages = stages, .Files = files});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("leads out of"), std::string::npos) << st.error().message();
    EXPECT_FALSE(fs::exists(appFolder() / "1.1/1.0_to_1.1/extra"));
    EXPECT_FALSE(fs::exists(appFolder() / "1.1/1.0_to_1.1/1.0_to_1.1.zip"));
    EXPECT_FALSE(fs::exists(target() / ".zarn/escaped.txt"));
    // The refusal comes even before the opening stage record.
    EXPECT_TRUE(drain(stages).empty());
}

// A cancelled download reports the one cancellation value itself, unwrapped, so that callers
// recognise it; a local copy is never interrupted.
TEST_P(ConnectorTest, CancelledDownloadReturnsTheCancellationValue) {
    auto connector = openWithMetadata();
    core::CancelContext cancel;
    // Cancelled before the download starts, so the outcome does not depend on timing. The metadata
    // was fetched earlier, without this token.
    cancel.cancel();
    auto files = core::makeQueue<FileProgress>();
    auto stages = core::makeQueue<StageProgress>();
    auto st = connector.DownloadPatch("1.0", "1.1",
                                      {.Stages = stages, .Files = files, .Cancel = cancel.token()});
    if (GetParam() == Kind::Local) {
        EXPECT_TRUE(st) << st.error().message();
    } else {
        ASSERT_FALSE(st);
        EXPECT_TRUE(core::isCancelled(st.error())) << st.error().message();
        EXPECT_FALSE(fs::exists(appFolder() / "1.1/1.0_to_1.1/1.0_to_1.1.zip"));
    }
}

// Bytes an earlier run kept of a patch file are continued over the network, checked against the
// signed manifest and, when damaged, downloaded again; a local repository copies the file whole.
TEST_P(ConnectorTest, ContinuesAPatchFileFromTheBytesAnEarlierRunKept) {
    // Seven bytes over 1 MiB, so the last piece is not a round size.
    std::string big(1024 * 1024 + 7, '\0');
    // Stepping by 31 modulo 251 alone would repeat every 251 bytes; the i / 977 term shifts the
    // pattern, so bytes continued at a wrong offset are noticed.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 31 + i / 977) % 251);
    repoSpec.patches[2].files.push_back({"data/big.bin", big});
    auto connector = openWithMetadata();
    const fs::path destination = appFolder() / "1.1/1.0_to_1.1/data/big.bin";
    const std::string relative = "1.1/1.0_to_1.1/data/big.bin";
    // Formed from the destination and the size and SHA-256 hash the manifest lists for the file,
    // so the planted bytes lie where the download looks for them.
    const fs::path partial = zarn_repository::partialPathFor(
        destination.string(), {static_cast<std::int64_t>(big.size()), integrity::HashBytes(big),
                               std::string(integrity::HASH_SHA256)});
    // 1048583 * 3 / 4 rounds down to 786437, which leaves 262146 bytes to fetch.
    const std::size_t kept = big.size() * 3 / 4;
    std::string damaged = big.substr(0, kept);
    // Flips one bit and keeps the length, so the damage can be found by the hash but not by the
    // size.
    damaged[100] ^= 1;
    struct Case {
        const char* name;
        std::string planted;
        bool damaged;
    };
    const Case cases[] = {{"kept bytes", big.substr(0, kept), false},
                          {"damaged kept bytes", damaged, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the finished file of the previous case. The bytes are planted afterwards, so this
        // cannot remove them.
        fs::remove_all(appFolder() / "1.1/1.0_to_1.1");
        testing_support::writeFile(partial, c.planted);
        auto log = testing_support::captureLog();
        auto files = core::makeQueue<FileProgress>(1000);
        auto stages = core::makeQueue<StageProgress>(1000);
        auto st = connector.DownloadPatch("1.0", "1.1", {.Stages = stages, .Files = files});
        // Detached before the assertion, because a failed ASSERT leaves the test at once and would
        // keep the capture installed.
        orvane_log::setOutput(nullptr);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_TRUE(testing_support::readFile(destination) == big);

        // The finished file looks the same whether it was continued or fetched from the start; the
        // log tells the two apart.
        const bool resumed = log->all().find(fmt::format("Resuming {} from byte {}", relative,
                                                         kept)) != std::string::npos;
        // In the damaged case the download first resumes, then finds the hash mismatch, logs it
        // and fetches the file again, so both messages appear and the call still succeeds.
        const bool redone =
            log->all().find("does not match the signed manifest") != std::string::npos;
        // The local copy does not use the kept bytes, and what becomes of them is not checked.
        if (GetParam() == Kind::Local) {
            EXPECT_FALSE(resumed);
            continue;
        }
        EXPECT_TRUE(resumed) << log->all();
        EXPECT_EQ(redone, c.damaged) << log->all();
        // Once the file is complete, no partial bytes may remain for a later run to pick up.
        EXPECT_FALSE(fs::exists(partial));
    }
}

// Runs every TEST_P above once per kind, with names that end in /local, /url or /cdn.
INSTANTIATE_TEST_SUITE_P(Repositories, ConnectorTest,
                         ::testing::Values(Kind::Local, Kind::Url, Kind::Cdn), kindName);

}  // namespace
}  // namespace connector_test

namespace connector_test {
namespace {

class CdnRepository : public RepositoryTest {};

TEST_F(CdnRepository, DownloadsThroughSignedAddressesWithoutLoggingTheToken) {
    build();
    repo_builder::CdnStandIn cdn(repo());
    auto log = testing_support::captureLog();
    // A distinctive text, so that finding it in the log can only mean that the token was written
    // there.
    const std::string token = "session-token-7f3a";

    auto connector = zarn_repository::NewRepository(
        {"testrepo", zarn_repository::RepositoryType::Cdn, cdn.url(), token}, "app",
        target().string());
    ASSERT_TRUE(connector) << connector.error().message();
    // The connector goes by the repository's name, not its address; the signed paths below begin
    // with the same name.
    EXPECT_EQ(connector->Info().Name, "testrepo");
    auto st = connector->DownloadMetadata();
    ASSERT_TRUE(st) << st.error().message();
    auto files = core::makeQueue<FileProgress>();
    auto stages = core::makeQueue<StageProgress>();
    st = connector->DownloadPatch("1.0", "1.1", {.Stages = stages, .Files = files});
    orvane_log::setOutput(nullptr);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(testing_support::readFile(appFolder() / "1.1/1.0_to_1.1/data/extra.bin"), "xx");

    // Each single file is signed by itself; the patch folder once as a whole.
    auto paths = cdn.signedPaths();
    // A multiset ignores the order of requests but keeps repeats, so a path signed twice would
    // fail the comparison. The zip and extra.bin are absent because the folder's signature covers
    // them.
    std::multiset<std::string> got(paths.begin(), paths.end());
    EXPECT_EQ(got, (std::multiset<std::string>{
                       "testrepo/_keys/public.gpg", "testrepo/repository.json",
                       "testrepo/repository.json.asc", "testrepo/1.1/1.0_to_1.1/manifest",
                       "testrepo/1.1/1.0_to_1.1/manifest.asc", "testrepo/1.1/1.0_to_1.1"}));
    // Every signing request must carry the token, which shows it was really in use while the log
    // was captured.
    for (const auto& authorization : cdn.authorizations()) {
        EXPECT_NE(authorization.find(token), std::string::npos);
    }
    EXPECT_EQ(log->all().find(token), std::string::npos);
    // Shows that the capture did receive lines about this repository; an empty log would pass the
    // check above without proving anything.
    EXPECT_NE(log->all().find("testrepo"), std::string::npos);
}

}  // namespace
}  // namespace connector_test
