// The connector against a real web server: nginx serves a signed repository on a free loopback
// port with a configuration of its own, started and stopped by the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/zarn_repository/connector_test_support.hpp"
#include "zarn/repository/url_fetcher.hpp"

extern char** environ;

namespace connector_test {
namespace {

constexpr const char* NGINX = "/usr/sbin/nginx";

// A port that was free a moment ago (the kernel picks it).
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    return bound ? ntohs(addr.sin_port) : 0;  // 0: no port could be had
}

bool accepting(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// nginx in the foreground of a child process of its own; stopped (by its process id) when the
// object goes away. It serves a folder, or stands as a caching proxy in front of another server.
class Nginx {
public:
    // Serves `root` under /repository/.
    static std::unique_ptr<Nginx> serving(const fs::path& work, const fs::path& root) {
        return std::make_unique<Nginx>(
            work, "", fmt::format("location /repository/ {{ alias {}/; }}", root.string()));
    }
    // Passes /repository/ on to `origin`, keeping every answer of 200 for ten minutes, as a
    // cache in front of a repository does.
    static std::unique_ptr<Nginx> caching(const fs::path& work, const Nginx& origin) {
        return std::make_unique<Nginx>(
            work,
            fmt::format("proxy_cache_path {}/cache keys_zone=repository:1m max_size=8m;",
                        work.string()),
            fmt::format("location /repository/ {{ proxy_pass {}/; proxy_cache repository; "
                        "proxy_cache_valid 200 10m; }}",
                        origin.url()));
    }

    Nginx(const fs::path& work, const std::string& httpExtra, const std::string& location)
        : port_(freePort()) {
        fs::create_directories(work);
        const fs::path conf = work / "nginx.conf";
        testing_support::writeFile(conf, fmt::format(R"(worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    {2}
    server {{
        listen 127.0.0.1:{1};
        {3}
    }}
}}
)",
                                                     work.string(), port_, httpExtra, location));
        std::string prefix = work.string(), confPath = conf.string();
        std::vector<char*> argv = {const_cast<char*>(NGINX), const_cast<char*>("-p"), prefix.data(),
                                   const_cast<char*>("-c"),  confPath.data(),         nullptr};
        if (::posix_spawn(&pid_, NGINX, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // Wait until it accepts connections, or until it has exited.
        for (int i = 0; i < 500 && running() && !accepting(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() { return running() && accepting(port_); }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/repository", port_); }

private:
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    int port_;
    pid_t pid_ = -1;
};

// nginx's worker runs as an unprivileged user, which must reach and read the files.
void openToTheServer(const fs::path& top, const fs::path& tree) {
    const auto folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(top, folder);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        fs::permissions(entry.path(), entry.is_directory()
                                          ? folder
                                          : fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read);
    }
}

class NginxRepository : public RepositoryTest {};

TEST_F(NginxRepository, MetadataManifestAndFolderDownload) {
    if (::access(NGINX, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    build();
    openToTheServer(dir.path(), repo());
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
    if (::access(NGINX, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    repoSpec.lastUpdated = 1700000000;
    build();
    openToTheServer(dir.path(), repo());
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
    openToTheServer(dir.path(), repo());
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
    if (::access(NGINX, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    repoSpec.lastUpdated = 1700000000;
    repoSpec.versionOrder = std::vector<std::string>{"1.0"};
    ASSERT_TRUE(repo_builder::Build(repoSpec, dir / "behind"));
    repoSpec.lastUpdated = 1700003600;
    repoSpec.versionOrder = std::nullopt;
    build();
    openToTheServer(dir.path(), dir.path());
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
