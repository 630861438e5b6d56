// The connector against a real web server: nginx serves a signed repository on a free loopback
// port with a configuration of its own, started and stopped by the test.

#include "tests/support/nginx.hpp"
#include "tests/zarn_repository/connector_test_support.hpp"

namespace connector_test {
namespace {

using testing_support::Nginx;

class NginxRepository : public RepositoryTest {};

TEST_F(NginxRepository, MetadataManifestAndFolderDownload) {
    if (!testing_support::nginxInstalled()) GTEST_SKIP() << "nginx is not installed";
    build();
    testing_support::openToNginx(dir.path(), repo());
    Nginx nginx(dir / "nginx", repo());
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();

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

}  // namespace
}  // namespace connector_test
