/*
 * Decides whether a repository's published key may give way to a new one, without writing
 * anything. Both public key files are read and examined against the root key, and the rest is a
 * chain of checks in which the first failure ends the call with its error. The cheap comparison of
 * the two files comes first, then the proof that the caller holds the old secret, then the tests
 * of the new key itself. Success hands back the two fingerprints.
 */
#include "publisher/rotate.hpp"

#include <fmt/format.h>

#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "common/integrity/clock.hpp"
#include "common/integrity/pgp.hpp"
#include "common/integrity/reader.hpp"
#include "common/integrity/signer.hpp"
#include "publisher/store.hpp"

namespace publisher {

namespace {

// Key blocks are small; a larger file is not one.
constexpr std::uint64_t MAX_KEY_FILE_BYTES = 1u << 20;

// Reads one key block and returns the verdict on it under the root key. A returned verdict can
// still carry a problem, which CheckRotation asks for separately; `what` only names the file in
// errors.
core::Result<integrity::KeyCertification> examine(const std::string& what, std::string_view text,
                                                  std::string_view rootKeyText) {
    integrity::PGPVerifier key;
    if (auto read = key.ReadKey(integrity::readerOf(text)); !read) {
        return core::wrapped("{}: {}", what, read.error());
    }
    auto verdict = key.ExamineKeyWith(rootKeyText);
    if (!verdict) return core::wrapped("{}: {}", what, verdict.error());
    return verdict;
}

}  // namespace

core::Result<Rotation> CheckRotation(const RotationRequest& request) {
    const std::filesystem::path keyFile = request.root / KEY_FILE;
    auto published = files::ReadFile(keyFile, MAX_KEY_FILE_BYTES);
    if (!published) {
        if (files::isNotExist(published.error())) {
            return core::fail(
                "{} has no published key ({}); add-version --public publishes the "
                "first one",
                request.root.string(), keyFile.string());
        }
        return std::unexpected(published.error());
    }
    TRY_ASSIGN(auto newText, files::ReadFile(request.newPublic, MAX_KEY_FILE_BYTES));
    TRY_ASSIGN(auto next, examine(request.newPublic.string(), newText, request.rootKeyText));
    TRY_ASSIGN(auto current, examine(keyFile.string(), *published, request.rootKeyText));
    // Compared byte for byte before the old secret is loaded, so repeating a finished rotation
    // succeeds without needing that secret. The same key with another certification has other
    // bytes and goes on to the fingerprint check below.
    if (*published == newText) return Rotation{current.fingerprint, next.fingerprint, true};

    TRY_ASSIGN(auto oldSigner, integrity::Signer::load(request.oldSecret, request.oldPassphrase));
    if (auto ok = CheckKeyPair(oldSigner, *published); !ok) {
        return core::wrapped("--key must be the secret half of the published key {}: {}",
                             current.fingerprint, ok.error());
    }
    if (next.fingerprint == current.fingerprint) {
        return core::fail(
            "{} is the published key {} itself; a renewed certification of the same key is "
            "published with sign --public",
            request.newPublic.string(), current.fingerprint);
    }
    if (auto problem = next.problem(); !problem) {
        return core::wrapped("the new key {} is not accepted under the root key: {}",
                             next.fingerprint, problem.error());
    }
    // zarn pins the newest certification it has seen of the published key.
    if (next.certifiedAt <= current.certifiedAt) {
        // Equal times are refused as well: with the published key certified at 1000, a new key
        // certified at 1000 fails and one at 1001 passes.
        return core::fail(
            "the root certified the new key {} at {}, not after the published key {} (at {}): "
            "zarn would refuse it (\"the repository key was replaced by an older one\"); certify "
            "the new key again with the root (zarn-publish certify) and rotate with that",
            next.fingerprint, integrity::FormatUnixTime(next.certifiedAt), current.fingerprint,
            integrity::FormatUnixTime(current.certifiedAt));
    }
    return Rotation{current.fingerprint, next.fingerprint, false};
}

}  // namespace publisher
