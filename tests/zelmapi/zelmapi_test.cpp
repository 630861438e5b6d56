/*
 * Checks the account client against an in-process HTTP server, both in what it sends and in how it
 * reports the reply. The two digest and header tests call pure functions; the others start their
 * own StandInServer, point the client at its address, then look at the result and at the requests
 * the server recorded. Logins that should succeed go through acceptingBackend, which hands out a
 * token only for an exact Authorization header, so a returned token also proves the header. The
 * failure suites are tables of canned replies paired with the error text each must produce.
 */
#include "common/zelmapi/zelmapi.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/zelmapi/stand_in_server.hpp"

namespace {

using test_backend::CannedReply;
using test_backend::RecordedRequest;
using test_backend::StandInServer;

constexpr const char* SALT = "B3E1907AC52F48D6E0A97C41F28B5D3C";
constexpr const char* EMAIL = "player@example.com";
constexpr const char* PASSWORD = "hunter2";
// sha256("hunter2" + SALT) and base64("player@example.com"), computed with coreutils.
constexpr const char* HASH = "e0f3872c5ce1d9e8924d79b519e1df06df8d87192959b1eb1b29116a74aa6300";
constexpr const char* EMAIL_B64 = "cGxheWVyQGV4YW1wbGUuY29t";
constexpr const char* TOKEN = "tok-5f2a9c";

// The token is pasted in without JSON escaping, so it must not contain a quote or a backslash.
std::string loginReply(const std::string& token) {
    return R"({"result":"ok","session":{"userid":"u1","namespace":"ns","token":")" + token +
           R"(","timestamp":"1600000000"}})";
}

// A backend that accepts exactly one account: the right hawk header yields a session token.
CannedReply acceptingBackend(const RecordedRequest& request) {
    // The second raw string needs the x delimiter because its text contains `)"` after "salt",
    // which would end a plain raw string there.
    std::string expected = std::string(R"({"hawkb64":{"email":")") + EMAIL_B64 +
                           R"x(","sha256(password+salt)":")x" + HASH + R"("}})";
    // header() returns an optional, and an empty one never equals a string, so a request without
    // the header falls through to the 403.
    if (request.method == "PUT" && request.header("Authorization") == expected) {
        return {200, loginReply(TOKEN)};
    }
    return {403, R"({"error":"bad credentials"})"};
}

TEST(CreatePasswordHash, MatchesKnownDigests) {
    // The expected digest depends on the order password then salt, with nothing between them. In
    // the second call the escape \xA4 ends at the 's', which is no hex digit.
    EXPECT_EQ(zelmapi::createPasswordHash(PASSWORD, SALT), HASH);
    // Multi-byte characters are hashed as their UTF-8 bytes.
    EXPECT_EQ(zelmapi::createPasswordHash("p\xC3\xA4ssword", "SALT"),
              "299f916732a13969be4970b64927b74eebee5ee0ec321b50c99f9acc1ee89d29");
}

TEST(CreateHawk64Header, IsCompactJsonWithKeysInOrder) {
    // The email is encoded from its UTF-8 bytes: 8 bytes give 12 characters, with the closing '='
    // kept. The second argument is copied as it stands, not hashed again.
    EXPECT_EQ(zelmapi::createHawk64Header("\xC3\xBC@x.org", "abc"),
              R"x({"hawkb64":{"email":"w7xAeC5vcmc=","sha256(password+salt)":"abc"}})x");
}

struct UrlCase {
    std::string hostSuffix;
    std::string nspace;
    std::string expectedTarget;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << "host suffix \"" << c.hostSuffix << "\", namespace \"" << c.nspace << "\"";
}

class LoginRequestShape : public ::testing::TestWithParam<UrlCase> {};

TEST_P(LoginRequestShape, SendsHeaderAndBodyByteForByte) {
    StandInServer server(acceptingBackend);
    const UrlCase& c = GetParam();
    zelmapi::AccountsSessionConfig config{server.baseUrl() + c.hostSuffix, c.nspace, SALT};

    // The backend compares the whole Authorization value, so a change in key order or spacing
    // would already fail here with a 403.
    auto token = zelmapi::GetAuthToken(EMAIL, PASSWORD, config);
    ASSERT_TRUE(token.has_value()) << token.error().error.message();
    EXPECT_EQ(*token, TOKEN);

    // requests() returns a copy, so the reference taken below points into this local vector and
    // must not outlive it. The size is asserted first because indexing an empty vector is
    // undefined.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& req = requests[0];
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, c.expectedTarget);
    // The body is two quote characters, an empty JSON string, and not an empty body.
    EXPECT_EQ(req.body, "\"\"");
    // The backend's own lookup ignores case, so the spelling of the name needs this separate
    // check.
    EXPECT_EQ(req.headerNameAsSent("Authorization"), "Authorization");
}

// The rows pin how the URL is joined. A host ending in "/" keeps its slash and yields
// "//accounts", an empty namespace leaves no trailing slash, a space becomes %20, and dot segments
// are resolved: "a/./b/../c" drops "." and then "b", leaving "a/c".
INSTANTIATE_TEST_SUITE_P(Hosts, LoginRequestShape,
                         ::testing::Values(UrlCase{"", "ns", "/accounts/sessions/ns"},
                                           UrlCase{"/", "ns", "//accounts/sessions/ns"},
                                           UrlCase{"", "", "/accounts/sessions"},
                                           UrlCase{"/api", "my game",
                                                   "/api/accounts/sessions/my%20game"},
                                           UrlCase{"", "a/./b/../c", "/accounts/sessions/a/c"}));

// Resolved against /accounts/sessions/, "../../admin" would climb two levels and end at /admin.
// The count of zero shows that the refusal comes before anything is sent, so the credentials never
// leave the client.
TEST(GetAuthToken, RefusesNamespaceLeavingTheSessionsPath) {
    StandInServer server(acceptingBackend);
    zelmapi::AccountsSessionConfig config{server.baseUrl(), "../../admin", SALT};
    auto token = zelmapi::GetAuthToken(EMAIL, PASSWORD, config);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(server.requestCount(), 0u);
}

struct LoginFailureCase {
    // Also used as the test's name suffix, so it must be unique within the table and hold only
    // characters googletest accepts in names.
    std::string name;
    CannedReply reply;
    std::string expectedError;  // exact, or a prefix when `errorIsPrefix`
    bool errorIsPrefix;
    std::string expectedDetail;  // exact
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LoginFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginFailures : public ::testing::TestWithParam<LoginFailureCase> {};

TEST_P(LoginFailures, ReportStatusAndDetailWithoutSecrets) {
    const LoginFailureCase& c = GetParam();
    // The lambda refers to the parameter by reference, which holds because googletest keeps the
    // parameter alive for the whole test, longer than the server.
    StandInServer server([&](const RecordedRequest&) { return c.reply; });
    zelmapi::AccountsSessionConfig config{server.baseUrl(), "ns", SALT};

    auto token = zelmapi::GetAuthToken(EMAIL, PASSWORD, config);
    ASSERT_FALSE(token.has_value());
    const std::string& message = token.error().error.message();
    // Decoder messages are compared by their start only, so wording after the expected prefix may
    // vary; status codes must match in full.
    if (c.errorIsPrefix) {
        EXPECT_TRUE(message.starts_with(c.expectedError)) << message;
    } else {
        EXPECT_EQ(message, c.expectedError);
    }
    EXPECT_EQ(token.error().detail, c.expectedDetail);
    // The third value is the token that some replies in the table carry. Neither the message nor
    // the detail may repeat it, even though the detail otherwise echoes the response body.
    for (const std::string& secret :
         {std::string(PASSWORD), std::string(HASH), std::string("s3cr3t-token")}) {
        EXPECT_EQ(message.find(secret), std::string::npos);
        EXPECT_EQ(token.error().detail.find(secret), std::string::npos);
    }
}

// A JSON error body gives the bare status as the message, while an HTML body gives a parse error
// even with status 401. A 200 fails too when a field has the wrong type, as with the numeric
// userid 7. Where the echoed body has a token, its value is replaced by "[hidden]", both nested in
// a session and at the top level.
INSTANTIATE_TEST_SUITE_P(
    Replies, LoginFailures,
    ::testing::Values(
        LoginFailureCase{"ServiceUnavailable",
                         {503, R"({"error":"down"})"},
                         "503",
                         false,
                         R"({"error":"down"})"},
        LoginFailureCase{
            "Forbidden", {403, R"({"error":"no"})"}, "403", false, R"({"error":"no"})"},
        LoginFailureCase{"HtmlUnauthorized",
                         {401, "<html>nope</html>", "text/html"},
                         "parse error",
                         true,
                         "unable to deserialize response:\n<html>nope</html>"},
        LoginFailureCase{"WrongTypeHidesToken",
                         {200, R"({"session":{"token":"s3cr3t-token","userid":7}})"},
                         "cannot decode a JSON number",
                         true,
                         "unable to deserialize response:\n"
                         R"({"session":{"token":"[hidden]","userid":7}})"},
        LoginFailureCase{"ErrorBodyWithToken",
                         {500, R"({"token":"s3cr3t-token"})"},
                         "500",
                         false,
                         R"({"token":"[hidden]"})"}),
    [](const auto& info) { return info.param.name; });

// A 200 reply that lacks the session is no error, so a caller that needs a token must also test
// the returned string for being empty.
TEST(GetAuthToken, SuccessWithoutSessionGivesEmptyToken) {
    StandInServer server([](const RecordedRequest&) {
        return CannedReply{200, R"({"result":"ok"})"};
    });
    auto token = zelmapi::GetAuthToken(EMAIL, PASSWORD, {server.baseUrl(), "ns", SALT});
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, "");
}

TEST(GetAuthToken, UnreachableBackendIsATransportFailure) {
    // The port is read inside the block because the server is gone after it. Its destructor stops
    // the listener, so the login that follows connects to a port that was just closed.
    int port;
    {
        StandInServer closed;
        port = closed.port();
    }
    zelmapi::AccountsSessionConfig config{"http://127.0.0.1:" + std::to_string(port), "ns", SALT};
    auto token = zelmapi::GetAuthToken(EMAIL, PASSWORD, config);
    ASSERT_FALSE(token.has_value());
    // There is no response body to show here, so the detail is a fixed word and the message
    // carries the address instead.
    EXPECT_EQ(token.error().detail, "failure");
    EXPECT_NE(token.error().error.message().find("127.0.0.1"), std::string::npos);
}

TEST(ExecuteLogin, UsesBackendNamespaceAndSalt) {
    StandInServer server(acceptingBackend);
    // The third value, "game", ends up as the last path segment, and the salt is passed apart from
    // the options.
    zelmapi::LoginOptions options{EMAIL, PASSWORD, "game", server.baseUrl()};
    auto token = zelmapi::ExecuteLogin(options, SALT);
    ASSERT_TRUE(token.has_value()) << token.error().error.message();
    EXPECT_EQ(*token, TOKEN);
    // Counted before the second login below, which reaches the same server and adds another
    // request.
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/accounts/sessions/game");

    // Another salt gives another hash, which this backend refuses.
    auto refused = zelmapi::ExecuteLogin(options, "00000000000000000000000000000000");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error.message(), "403");
}

TEST(GetPatchRepoUrlReply, SendsSessionHeaderAndReturnsDetails) {
    // The "extra" field is unknown to the client and must not make decoding fail. The ttl is a
    // JSON string and is returned as text, not converted to a number.
    StandInServer server([](const RecordedRequest&) {
        return CannedReply{
            200, R"({"prepend":"http://cdn/x","append":"?s=1","ttl":"1700000000","extra":1})"};
    });
    auto details = zelmapi::GetPatchRepoUrlReply(server.baseUrl(), "Game/1.0/complete", "tok");
    ASSERT_TRUE(details.has_value()) << details.error().message();
    EXPECT_EQ(details->Prepend, "http://cdn/x");
    EXPECT_EQ(details->Append, "?s=1");
    EXPECT_EQ(details->Ttl, "1700000000");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The slashes inside the repository path stay separators and are not percent-encoded.
    EXPECT_EQ(requests[0].target, "/patch/repo/Game/1.0/complete");
    EXPECT_EQ(requests[0].body, "");
    // The space after "session": is part of the expected value, unlike in the compact login
    // header.
    EXPECT_EQ(requests[0].header("Authorization"), R"({"session": {"token":"tok"}})");
}

TEST(GetPatchRepoUrlReply, EmptyTokenSendsNoAuthorization) {
    StandInServer server([](const RecordedRequest&) {
        return CannedReply{200, R"({"prepend":"p","append":"a","ttl":"1"})"};
    });
    // The trailing slash of the base URL is kept, as in the login requests, which is why the
    // target starts with "//".
    ASSERT_TRUE(zelmapi::GetPatchRepoUrlReply(server.baseUrl() + "/", "R/repository.json", ""));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "//patch/repo/R/repository.json");
    // With an empty token the header must be absent altogether, not sent with an empty token
    // inside.
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

TEST(GetPatchRepoUrlReply, TokenIsQuotedSoItCannotReshapeTheHeader) {
    // An empty object is accepted as a successful reply, so missing fields are not an error and
    // the test can look at the request alone.
    StandInServer server([](const RecordedRequest&) { return CannedReply{200, "{}"}; });
    ASSERT_TRUE(zelmapi::GetPatchRepoUrlReply(server.baseUrl(), "R", "a\"b"));
    // The quote in the token arrives as a backslash and a quote. Unescaped, it would end the JSON
    // string after "a".
    EXPECT_EQ(server.requests().at(0).header("Authorization"), R"({"session": {"token":"a\"b"}})");
}

struct SigningFailureCase {
    std::string name;
    CannedReply reply;
    std::string expected;  // exact, or prefix when `isPrefix`
    bool isPrefix;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SigningFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class SigningFailures : public ::testing::TestWithParam<SigningFailureCase> {};

// The message check is followed by a check of the failure kind in both directions:
// RepositoryInaccessible must be set for the rows whose text starts that way and must be unset for
// the others.
TEST_P(SigningFailures, Report) {
    const SigningFailureCase& c = GetParam();
    StandInServer server([&](const RecordedRequest&) { return c.reply; });
    auto details = zelmapi::GetPatchRepoUrlReply(server.baseUrl(), "R/1.1/patch", "s3cr3t-token");
    ASSERT_FALSE(details.has_value());
    const std::string& message = details.error().message();
    if (c.isPrefix) {
        EXPECT_TRUE(message.starts_with(c.expected)) << message;
    } else {
        EXPECT_EQ(message, c.expected);
    }
    EXPECT_EQ(message.find("s3cr3t-token"), std::string::npos);
    EXPECT_EQ(details.error().has(core::Failure::RepositoryInaccessible),
              c.expected.starts_with("repository inaccessible"));
}

// Statuses 400 and 401 with a JSON body become "repository inaccessible" plus the requested path.
// A 401 with HTML stays a parse error. Statuses 500 and 404 give the code, " - " and the body with
// a token's value hidden. A 200 with the number 5 as ttl fails to decode, since the field must be
// a string.
INSTANTIATE_TEST_SUITE_P(
    Replies, SigningFailures,
    ::testing::Values(
        SigningFailureCase{
            "BadRequest", {400, R"({"error":"x"})"}, "repository inaccessible: R/1.1/patch", false},
        SigningFailureCase{
            "Unauthorized", {401, "{}"}, "repository inaccessible: R/1.1/patch", false},
        SigningFailureCase{"UnauthorizedHtml", {401, "<html/>", "text/html"}, "parse error", true},
        SigningFailureCase{
            "ServerError", {500, R"({"error":"boom"})"}, R"(500 - {"error":"boom"})", false},
        SigningFailureCase{"NotFoundEchoingToken",
                           {404, R"({"token":"s3cr3t-token"})"},
                           R"(404 - {"token":"[hidden]"})",
                           false},
        SigningFailureCase{
            "TtlNotAString", {200, R"({"ttl":5})"}, "cannot decode a JSON number", true}),
    [](const auto& info) { return info.param.name; });

// From /patch/repo/, the path "../../accounts/x" would resolve to /accounts/x. The responder would
// answer 200, so the error can only come from the client's own check, and the count confirms that
// nothing was sent.
TEST(GetPatchRepoUrlReply, RefusesRepositoryPathLeavingTheSigningPath) {
    StandInServer server([](const RecordedRequest&) { return CannedReply{200, "{}"}; });
    auto details = zelmapi::GetPatchRepoUrlReply(server.baseUrl(), "../../accounts/x", "tok");
    ASSERT_FALSE(details.has_value());
    EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
