#pragma once
// Client of the account backend: logs a user in for a namespace and returns the session token,
// and asks for the parts of a signed address under which the content-delivery network serves a
// repository path. No backend address is built in; callers pass it. Nothing here logs, and the
// password, its hash and the session token never appear in a failure text.

#include <expected>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace zelmapi {

// The account backend and what to log in for.
struct AccountsSessionConfig {
    // Scheme, host and optional path, used unchanged (no slash is added or removed at its end).
    std::string Host;
    // The namespace to log in for, generally the name of a game.
    std::string Namespace;
    // Appended to the password before hashing.
    std::string PasswordSalt;

    // Host/accounts/sessions/Namespace. Fails when the namespace would lead out of that path.
    core::Result<std::string> BuildUrl() const;
};

// The parts of a signed address: prepend + path + append, valid until Ttl (decimal seconds since
// the Unix epoch).
struct UrlDetails {
    std::string Append;
    std::string Prepend;
    std::string Ttl;
};

// A failure together with a text for the user that goes with it (the backend's reply, or what
// went wrong on the way).
struct LoginFailure {
    core::Error error;
    std::string detail;
};

using TokenResult = std::expected<std::string, LoginFailure>;

// Logs in and returns the session token. A reply other than 200 fails with the status code as the
// failure text and the reply body as the detail.
TokenResult GetAuthToken(std::string_view email, std::string_view password,
                         const AccountsSessionConfig& config);

// Asks the backend to sign `repository` (the repository name followed by a file or folder path).
// An empty token sends the request without credentials. 400 and 401 fail with
// "repository inaccessible: <repository>".
core::Result<UrlDetails> GetPatchRepoUrlReply(std::string_view host, std::string_view repository,
                                              std::string_view authToken);

// The four fields of a login, as the console's and the daemon's options carry them.
struct LoginOptions {
    std::string Username;
    std::string Password;
    std::string Namespace;
    std::string BackendUrl;
};

// Logs in with the options against their backend; the salt is the build's password-salt setting.
TokenResult ExecuteLogin(const LoginOptions& options, std::string_view passwordSalt);

// Lower-case hexadecimal SHA-256 of the password followed by the salt.
std::string createPasswordHash(std::string_view password, std::string_view salt);

// The login header: {"hawkb64":{"email":<base64 of email>,"sha256(password+salt)":<hash>}}.
std::string createHawk64Header(std::string_view email, std::string_view passwordHash);

// Joins parts with "/" as a relative path, dropping empty parts and resolving "." and "..", and
// percent-encodes every segment. Fails when the result would leave the first `fixedParts` parts.
core::Result<std::string> joinUrlPath(std::initializer_list<std::string_view> parts,
                                      std::size_t fixedParts);

}  // namespace zelmapi
