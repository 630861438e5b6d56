// The connector against a real web server: nginx serves a signed repository on a free loopback
// port with a configuration of its own, started and stopped by the test.

#include "tests/support/nginx.hpp"
#include "tests/zarn_repository/connector_test_support.hpp"
#include "zarn/repository/url_fetcher.hpp"

namespace connector_test {
namespace {

using testing_support::Nginx;
using testing_support::openToNginx;

class NginxRepository : public RepositoryTest {};

TEST_F(NginxRepository, MetadataManifestAndFolderDownload) {
    if (!testing_support::nginxInstalled()) GTEST_SKIP() << "nginx is not installed";
    build();
    openToNginx(dir.path(), repo());
    auto server = Nginx::serving(dir / "nginx", repo());
    Nginx& nginx = *server;
    ASSERT_TRUE(nginx.ready()) << testing_support::readFile(dir / "nginx/error.log");

    auto connector = zarn_repository::NewRepository(
        {nginx.url(), zarn_repository::RepositoryType::Url, "", ""}, "app", target().string());
    ASSERT_TRUE(connector) << connector.error().message();
    auto files = core::makeQueue<progress::FileProgress>();
    auto stages = core::makeQueue<progress::StageProgress>();

    auto st = connector->DownloadMetadata({.Stages = stages, .Files = files});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(connector->Info().MetaData.VersionOrder, (std::vector<std::string>{"1.0", "1.1"}));

    auto m = connector->GetCompleteManifest("1.1", stages);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->FileEntries.size(), 3u);

    st = connector->DownloadFolder("1.1/1.0_to_1.1", std::nullopt, progress::STAGE_DOWNLOAD_PATCH,
                                   {.Stages = stages, .Files = files});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(testing_support::readFile(appFolder() / "1.1/1.0_to_1.1/1.0_to_1.1.zip"), "delta");
    EXPECT_EQ(testing_support::readFile(appFolder() / "1.1/1.0_to_1.1/data/extra.bin"), "xx");

    // A file the server does not have fails the manifest fetch with the server's answer.
    auto missing = connector->GetCompleteManifest("9.9", stages);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Couldn't fetch file: 9.9/complete/manifest ( server returned 404 Not Found )\n");
    EXPECT_EQ(missing.error().failure(), core::Failure::FetchingFile);
}

// A cache in front of the repository kept the signature of the document before; the new
// document passes through it with that old signature. Both are fetched once more past the cache,
// and the new document is taken.
TEST_F(NginxRepository, ASignatureCachedApartFromItsDocumentIsFetchedAgainPastTheCache) {
    if (!testing_support::nginxInstalled()) GTEST_SKIP() << "nginx is not installed";
    repoSpec.lastUpdated = 1700000000;
    build();
    openToNginx(dir.path(), repo());
    auto origin = Nginx::serving(dir / "origin", repo());
    ASSERT_TRUE(origin->ready()) << testing_support::readFile(dir / "origin/error.log");
    auto cache = Nginx::caching(dir / "cache", *origin);
    ASSERT_TRUE(cache->ready()) << testing_support::readFile(dir / "cache/error.log");

    auto early = zarn_repository::NewWebHttpFetcher(cache->url());
    ASSERT_TRUE(early) << early.error().message();
    fs::create_directories(dir / "early");
    ASSERT_TRUE((*early)->FetchFile("repository.json.asc", (dir / "early").string(), nullptr));

    repoSpec.lastUpdated = 1700003600;
    repoSpec.versionOrder = std::vector<std::string>{"1.0"};
    build();
    openToNginx(dir.path(), repo());
    // The cache still answers with the old signature.
    ASSERT_TRUE((*early)->FetchFile("repository.json.asc", (dir / "early").string(), nullptr));
    ASSERT_NE(testing_support::readFile(dir / "early/repository.json.asc"),
              testing_support::readFile(repo() / "repository.json.asc"));

    auto log = testing_support::captureLog();
    auto connector = zarn_repository::NewRepository(
        {cache->url(), zarn_repository::RepositoryType::Url, "", ""}, "app", target().string());
    ASSERT_TRUE(connector) << connector.error().message();
    auto st = connector->DownloadMetadata();
    orvane_log::setOutput(nullptr);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(connector->Info().MetaData.VersionOrder, std::vector<std::string>{"1.0"});
    EXPECT_TRUE(log->contains(
        fmt::format("repository.json and its signature from {} do not match", cache->url())))
        << log->all();
    EXPECT_EQ(testing_support::readFile(appFolder() / "repository.json.asc"),
              testing_support::readFile(repo() / "repository.json.asc"));
}

// Two servers of one repository out of step: after the newer document from one, the older
// document from the other is passed over and the run goes on with the stored copy, which still
// answers for the manifests that the older server serves too.
TEST_F(NginxRepository, AServerOutOfStepIsPassedOverForTheStoredNewerDocument) {
    if (!testing_support::nginxInstalled()) GTEST_SKIP() << "nginx is not installed";
    repoSpec.lastUpdated = 1700000000;
    repoSpec.versionOrder = std::vector<std::string>{"1.0"};
    ASSERT_TRUE(repo_builder::Build(repoSpec, dir / "behind"));
    repoSpec.lastUpdated = 1700003600;
    repoSpec.versionOrder = std::nullopt;
    build();
    openToNginx(dir.path(), dir.path());
    auto ahead = Nginx::serving(dir / "nginx-ahead", repo());
    auto behind = Nginx::serving(dir / "nginx-behind", dir / "behind");
    ASSERT_TRUE(ahead->ready()) << testing_support::readFile(dir / "nginx-ahead/error.log");
    ASSERT_TRUE(behind->ready()) << testing_support::readFile(dir / "nginx-behind/error.log");

    auto open = [&](const Nginx& server) {
        return zarn_repository::NewRepository(
            {server.url(), zarn_repository::RepositoryType::Url, "", ""}, "app", target().string());
    };
    auto first = open(*ahead);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->DownloadMetadata());

    auto log = testing_support::captureLog();
    auto second = open(*behind);
    ASSERT_TRUE(second) << second.error().message();
    auto st = second->DownloadMetadata();
    orvane_log::setOutput(nullptr);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(second->Info().MetaData.VersionOrder, (std::vector<std::string>{"1.0", "1.1"}));
    EXPECT_TRUE(
        log->contains(fmt::format("{} serves repository.json last updated "
                                  "2023-11-14T22:13:20Z, older than the stored copy",
                                  behind->url())))
        << log->all();
    auto manifest = second->GetCompleteManifest("1.0", nullptr);
    EXPECT_TRUE(manifest) << manifest.error().message();
}

}  // namespace
}  // namespace connector_test
