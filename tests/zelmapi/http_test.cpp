#include "common/zelmapi/http.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/zelmapi/zelmapi.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/test_server.hpp"
#include "tests/zelmapi/stand_in_server.hpp"

namespace {

using test_backend::CannedReply;
using test_backend::RecordedRequest;
using test_backend::StandInServer;
using zelmapi::HttpCallAndReturn;

CannedReply echoOk(const RecordedRequest&) {
    return {200, R"({"ok":true})"};
}

TEST(HttpCallAndReturn, PayloadIsIndentedJsonWithoutFormContentType) {
    StandInServer server(echoOk);
    nlohmann::json payload = {{"a", {1, "x"}}};
    auto result = HttpCallAndReturn(server.baseUrl() + "/p", "PUT", {}, payload, nullptr);
    ASSERT_TRUE(result.ok()) << result.status.error().message();
    auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.body, "{\n \"a\": [\n  1,\n  \"x\"\n ]\n}");
    EXPECT_FALSE(req.header("Content-Type").has_value());
}

TEST(HttpCallAndReturn, GetHasNoBodyAndHeadersAreCanonical) {
    StandInServer server(echoOk);
    auto result = HttpCallAndReturn(server.baseUrl() + "/g", "GET",
                                    {{"x-custom-thing", "v1"}, {"AUTHORIZATION", "v2"}},
                                    std::nullopt, nullptr);
    ASSERT_TRUE(result.ok()) << result.status.error().message();
    ASSERT_TRUE(result.response.has_value());
    EXPECT_EQ(result.response->Code, 200);
    EXPECT_EQ(result.response->Body, R"({"ok":true})");
    auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(req.headerNameAsSent("x-custom-thing"), "X-Custom-Thing");
    EXPECT_EQ(req.header("X-Custom-Thing"), "v1");
    EXPECT_EQ(req.headerNameAsSent("authorization"), "Authorization");
}

TEST(HttpCallAndReturn, EveryCallOpensItsOwnConnection) {
    StandInServer server(echoOk);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(HttpCallAndReturn(server.baseUrl(), "GET", {}, std::nullopt, nullptr).ok());
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].remotePort, requests[1].remotePort);
    EXPECT_NE(requests[1].remotePort, requests[2].remotePort);
}

// Sets the proxy variables for the scope of a test and restores them afterwards.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& proxy) {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            env_.set(name, proxy);
        }
    }

private:
    testing_support::ScopedEnvironment env_;
};

TEST(HttpCallAndReturn, IgnoresProxyEnvironment) {
    StandInServer server(echoOk);
    StandInServer proxy([](const RecordedRequest&) { return CannedReply{502, "{}"}; });
    ProxyEnvironment env(proxy.baseUrl());
    auto result = HttpCallAndReturn(server.baseUrl() + "/x", "GET", {}, std::nullopt, nullptr);
    ASSERT_TRUE(result.ok()) << result.status.error().message();
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(proxy.requestCount(), 0u);
}

TEST(HttpCallAndReturn, DecodesReplyWhateverTheStatus) {
    StandInServer server([](const RecordedRequest&) {
        return CannedReply{404, R"({"why":"gone"})"};
    });
    nlohmann::json seen;
    zelmapi::ReplyDecoder decoder = [&](const nlohmann::json& body) -> core::Status {
        seen = body;
        return {};
    };
    auto result = HttpCallAndReturn(server.baseUrl(), "GET", {}, std::nullopt, &decoder);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response->Code, 404);
    EXPECT_EQ(seen["why"], "gone");
}

// A reply nested past the limit never reaches the JSON reader (which would recurse through it),
// and an oversized reply ends the exchange instead of filling the memory.
TEST(HttpCallAndReturn, RefusesDeeplyNestedAndOversizedReplies) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string huge = "\"" + std::string(zelmapi::MAX_REPLY_BYTES, 'x') + "\"";
    struct Case {
        std::string body;
        std::string message;
        std::string detailStart;
    };
    const Case cases[] = {
        {deep, "JSON nesting deeper than 64 levels", "unable to deserialize response:\n"},
        {huge, "reply larger than 1048576 bytes", "read failure"},
    };
    for (const auto& c : cases) {
        StandInServer server([&](const RecordedRequest&) { return CannedReply{200, c.body}; });
        bool decoded = false;
        zelmapi::ReplyDecoder decoder = [&](const nlohmann::json&) -> core::Status {
            decoded = true;
            return {};
        };
        auto result = HttpCallAndReturn(server.baseUrl(), "GET", {}, std::nullopt, &decoder);
        ASSERT_FALSE(result.ok()) << c.message;
        EXPECT_NE(result.status.error().message().find(c.message), std::string::npos)
            << result.status.error().message();
        EXPECT_TRUE(result.detail.starts_with(c.detailStart)) << c.message;
        EXPECT_FALSE(decoded);
    }
}

struct RefusedCase {
    std::string name;
    std::string url;
    zelmapi::Headers headers;
    std::string method;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedBeforeSending : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedBeforeSending, FailsWithoutRequestOrSecret) {
    StandInServer server(echoOk);
    RefusedCase c = GetParam();
    std::string url = c.url.empty() ? server.baseUrl() : c.url;
    auto result = HttpCallAndReturn(url, c.method, c.headers, std::nullopt, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.response.has_value());
    EXPECT_EQ(result.detail, "failure");
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(result.status.error().message().find("secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RefusedBeforeSending,
    ::testing::Values(RefusedCase{"FileScheme", "file:///etc/passwd", {}, "GET"},
                      RefusedCase{"FtpScheme", "ftp://127.0.0.1/x", {}, "GET"},
                      RefusedCase{"HeaderValueWithLineBreak",
                                  "",
                                  {{"Authorization", "secret\r\nX-Evil: 1"}},
                                  "GET"},
                      RefusedCase{"HeaderNameWithColon", "", {{"Bad:Name", "secret"}}, "GET"},
                      RefusedCase{"MethodWithBlank", "", {}, "GET /other"}),
    [](const auto& info) { return info.param.name; });

TEST(HttpCallAndReturn, PasswordInUrlIsHiddenInFailure) {
    int port;
    {
        StandInServer closed;
        port = closed.port();
    }
    std::string url = "http://user:pa55word@127.0.0.1:" + std::to_string(port) + "/x";
    auto result = HttpCallAndReturn(url, "GET", {}, std::nullopt, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.detail, "failure");
    EXPECT_EQ(result.status.error().message().find("pa55word"), std::string::npos);
    EXPECT_NE(result.status.error().message().find("user:xxxxx@127.0.0.1"), std::string::npos);
}

// A server that announces a longer body than it sends, then hangs up.
TEST(HttpCallAndReturn, TruncatedBodyIsAReadFailureWithWhatArrived) {
    testing_support::TestServer server;
    server.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     const std::string part = "{\"partial";
                                     sink.write(part.data(), part.size());
                                     return false;  // ends the connection short of 100 bytes
                                 });
    });
    server.start();

    auto result = HttpCallAndReturn(server.url("/"), "GET", {}, std::nullopt, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.detail, "read failure");
    ASSERT_TRUE(result.response.has_value());
    EXPECT_EQ(result.response->Code, 200);
    EXPECT_EQ(result.response->Body, "{\"partial");
}

TEST(CanonicalHeaderKey, Cases) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{{"authorization", "Authorization"},
                                           {"content-TYPE", "Content-Type"},
                                           {"x-a-b", "X-A-B"},
                                           {"has space", "has space"}}) {
        EXPECT_EQ(zelmapi::canonicalHeaderKey(c.in), c.out) << c.in;
    }
}

TEST(RedactedUrl, Cases) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c :
         std::vector<Case>{{"http://h/p", "http://h/p"},
                           {"http://u@h/p", "http://u@h/p"},
                           {"https://u:pw@h:1/p?q=a@b", "https://u:xxxxx@h:1/p?q=a@b"},
                           {"http://h/p?x=u:pw@z", "http://h/p?x=u:pw@z"}}) {
        EXPECT_EQ(zelmapi::redactedUrl(c.in), c.out) << c.in;
    }
}

TEST(JoinUrlPath, Cases) {
    struct Case {
        std::string last;
        std::optional<std::string> expected;  // none: refused
    };
    for (const Case& c : std::vector<Case>{
             {"", "patch/repo"},
             {"R", "patch/repo/R"},
             {"/R//1.0/", "patch/repo/R/1.0"},
             {"R/./a/../b", "patch/repo/R/b"},
             {"R/a b?c#d%", "patch/repo/R/a%20b%3Fc%23d%25"},
             {"..", std::nullopt},
             {"R/../../x", std::nullopt},
             {"../repo/R", "patch/repo/R"},
         }) {
        auto joined = zelmapi::joinUrlPath({"patch", "repo", c.last}, 2);
        if (c.expected) {
            ASSERT_TRUE(joined.has_value()) << c.last;
            EXPECT_EQ(*joined, *c.expected) << c.last;
        } else {
            EXPECT_FALSE(joined.has_value()) << c.last;
        }
    }
}

}  // namespace
