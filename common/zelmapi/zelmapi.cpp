/*
 * Builds the addresses and credentials for the account backend, sends them through the HTTP
 * helpers and sorts each reply into a value or a failure. A login runs from ExecuteLogin through
 * GetAuthToken, which makes the address, the hash and the header before the PUT and then takes the
 * token from the decoded reply. The signing request shares joinUrlPath but is a GET that carries
 * such a token. Nothing is kept between calls, so the caller holds the token.
 */
#include "common/zelmapi/zelmapi.hpp"

#include <algorithm>
#include <cctype>
#include <span>
#include <vector>

#include <botan/base64.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/core/path_text.hpp"
#include "common/zelmapi/http.hpp"
#include "common/zelmapi/records.hpp"

namespace zelmapi {

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes above
// 127 can be as plain char. The slash is not in the list, so escapeSegment must be given single
// segments, not whole paths.
bool isPathChar(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

std::string escapeSegment(std::string_view segment) {
    std::string out;
    for (unsigned char c : segment) {
        if (isPathChar(c)) {
            out += static_cast<char>(c);
        } else {
            // Works on bytes, not characters: a space becomes %20 and a two-byte UTF-8 character
            // becomes two escapes. The percent sign is escaped as well, so text that is already
            // encoded is encoded again, %20 turning into %2520.
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace

core::Result<std::string> joinUrlPath(std::initializer_list<std::string_view> parts,
                                      std::size_t fixedParts) {
    const std::span all(parts.begin(), parts.size());
    // span::first requires a count within the span, so a larger fixedParts is cut down to the
    // number of parts.
    const std::size_t fixedCount = std::min(fixedParts, all.size());
    const auto fixed = core::CleanPathElements(all.first(fixedCount), '/').elements;
    const auto cleaned = core::CleanPathElements(all, '/').elements;
    // Cleaning everything together must still start with the cleaned fixed parts. For "patch",
    // "repo", "../x" with two fixed parts, the cleaned path is patch/x; its length passes, but x
    // differs from repo, so the call fails. The length is tested first because std::equal reads as
    // many elements from cleaned as fixed has.
    if (cleaned.size() < fixed.size() || !std::equal(fixed.begin(), fixed.end(), cleaned.begin())) {
        return core::fail("path leads outside {}: {}", fmt::join(fixed, "/"),
                          fmt::join(all.subspan(fixedCount), "/"));
    }
    std::string out;
    for (std::string_view segment : cleaned) {
        if (!out.empty()) out += '/';
        out += escapeSegment(segment);
    }
    return out;
}

core::Result<std::string> AccountsSessionConfig::BuildUrl() const {
    auto path = joinUrlPath({"accounts", "sessions", Namespace}, 2);
    if (!path) return core::wrapped("namespace: {}", path.error());
    return fmt::format("{}/{}", Host, *path);
}

std::string createPasswordHash(std::string_view password, std::string_view salt) {
    auto sha = Botan::HashFunction::create_or_throw("SHA-256");
    // Two updates hash the same bytes as one joined string would, without making another copy of
    // the password. The false argument of hex_encode selects lower-case digits.
    sha->update(reinterpret_cast<const uint8_t*>(password.data()), password.size());
    sha->update(reinterpret_cast<const uint8_t*>(salt.data()), salt.size());
    return Botan::hex_encode(sha->final(), false);
}

std::string createHawk64Header(std::string_view email, std::string_view passwordHash) {
    nlohmann::ordered_json header;
    // dump() throws on text that is not valid UTF-8; Base64 turns the email into plain ASCII
    // first, so its bytes cannot cause that.
    header["email"] =
        Botan::base64_encode(reinterpret_cast<const uint8_t*>(email.data()), email.size());
    header["sha256(password+salt)"] = std::string(passwordHash);
    // Doubled braces are fmt's escape for literal ones, so only the middle {} is replaced.
    return fmt::format("{{\"hawkb64\":{}}}", header.dump());
}

namespace {

// PUTs the login header to the sessions address and returns the raw call result together with
// the decoded reply.
CallResult retrieveSessionUsingHeader(const std::string& url, const std::string& header,
                                      authReply& reply) {
    ReplyDecoder decoder = decodeInto(reply);
    return HttpPut(url, {{"Authorization", header}}, nlohmann::json(""), &decoder);
}

}  // namespace

TokenResult GetAuthToken(std::string_view email, std::string_view password,
                         const AccountsSessionConfig& config) {
    auto url = config.BuildUrl();
    if (!url) return std::unexpected(LoginFailure{url.error(), "failure"});
    std::string header =
        createHawk64Header(email, createPasswordHash(password, config.PasswordSalt));

    authReply reply;
    CallResult call = retrieveSessionUsingHeader(*url, header, reply);
    // Comes before the status check because response is set only when a reply arrived.
    if (!call.ok()) return std::unexpected(LoginFailure{call.status.error(), call.detail});
    if (call.response->Code != 200) {
        return std::unexpected(LoginFailure{core::errorf("{}", call.response->Code),
                                            redactedBody(call.response->Body)});
    }
    // A 200 reply without a token yields an empty string here, not a failure.
    return reply.session.token;
}

core::Result<UrlDetails> GetPatchRepoUrlReply(std::string_view host, std::string_view repository,
                                              std::string_view authToken) {
    // Slashes inside repository separate segments and are kept: "game/a b" gives
    // patch/repo/game/a%20b.
    auto path = joinUrlPath({"patch", "repo", repository}, 2);
    if (!path) return core::wrapped("repository path: {}", path.error());

    Headers headers;
    if (!authToken.empty()) {
        // The token is quoted as a JSON string, so that no character of it can change the
        // document's shape.
        headers.emplace_back("Authorization",
                             fmt::format("{{\"session\": {{\"token\":{}}}}}",
                                         nlohmann::json(std::string(authToken)).dump()));
    }
    UrlDetails details;
    ReplyDecoder decoder = decodeInto(details);
    CallResult call = HttpGet(fmt::format("{}/{}", host, *path), headers, &decoder);
    if (!call.ok()) return std::unexpected(call.status.error());
    long code = call.response->Code;
    if (code == 200) return details;
    // These two codes alone carry the RepositoryInaccessible kind, which lets a caller tell them
    // from other statuses without parsing the text.
    if (code == 400 || code == 401) {
        return core::fail(core::Failure::RepositoryInaccessible, "{}: {}",
                          "repository inaccessible", repository);
    }
    return core::fail("{} - {}", code, redactedBody(call.response->Body));
}

// The Username option is sent as the email of the login.
TokenResult ExecuteLogin(const LoginOptions& options, std::string_view passwordSalt) {
    AccountsSessionConfig config{options.BackendUrl, options.Namespace, std::string(passwordSalt)};
    return GetAuthToken(options.Username, options.Password, config);
}

}  // namespace zelmapi
