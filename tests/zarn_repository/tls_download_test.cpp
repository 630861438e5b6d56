// Downloads over TLS: certificates are always checked, and a redirect never takes a transfer that
// began over https to plain http; redirects are capped.

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "zarn/repository/download.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;

namespace {

// A self-signed certificate for 127.0.0.1 and its key, made with openssl for each test.
struct TestCertificate {
    explicit TestCertificate(const fs::path& dir)
        : cert((dir / "cert.pem").string()), key((dir / "key.pem").string()) {
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' 2>/dev/null";
        made = std::system(command.c_str()) == 0;
    }
    std::string cert;
    std::string key;
    bool made = false;
};

class TlsDownload : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificate.made) << "openssl could not make a test certificate";
        tls = std::make_unique<testing_support::TlsTestServer>(certificate.cert.c_str(),
                                                               certificate.key.c_str());
        plain.server.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
            ++plainRequests;
            res.set_content("over plain http", "text/plain");
        });
        plain.start();
        auto& routes = tls->server;
        routes.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("over tls", "text/plain");
        });
        routes.Get("/to-tls", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/file");
        });
        routes.Get("/to-plain", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(plain.url("/file"));
        });
        routes.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/loop");
        });
        tls->start();
    }

    core::Status fetch(const std::string& path, const std::string& caFile) {
        zarn_repository::DownloadClient client;
        client.caFile = caFile;
        return zarn_repository::fetchFiles({tls->url(path)}, {"got"}, (dir / "dest").string(), 1,
                                           &client, {});
    }

    TestCertificate certificate{dir.path()};
    testing_support::TestServer plain;
    std::unique_ptr<testing_support::TlsTestServer> tls;
    std::atomic<int> plainRequests{0};
};

TEST_F(TlsDownload, RedirectsStayOnTlsAndAreCapped) {
    struct Case {
        std::string path;
        bool fetched;
    };
    const Case cases[] = {
        {"/file", true},
        {"/to-tls", true},
        {"/to-plain", false},
        {"/loop", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fs::remove_all(dir / "dest");
        const core::Status result = fetch(c.path, certificate.cert);
        EXPECT_EQ(result.has_value(), c.fetched) << (result ? "" : result.error().message());
        if (c.fetched) {
            EXPECT_EQ(readFile(dir / "dest/got"), "over tls");
        } else {
            EXPECT_FALSE(fs::exists(dir / "dest/got"));
        }
    }
    EXPECT_EQ(plainRequests, 0);
}

// Without the test authority the server's certificate is not trusted.
TEST_F(TlsDownload, AnUntrustedCertificateFails) {
    const core::Status result = fetch("/file", "");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("got: ")) << result.error().message();
    EXPECT_FALSE(fs::exists(dir / "dest/got"));
}

}  // namespace
