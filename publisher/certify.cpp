/*
 * Renews or revokes the root's certification of a repository key through gpg, and warns when a
 * certification is about to end. Both operations read the key files, pass their blocks to gpg, and
 * parse and examine what comes back before the public key file is replaced. A revocation then also
 * replaces the repository's published key, through a journalled move, if that is the same key. The
 * warning only examines a key against a given time and writes nothing.
 */
#include "publisher/certify.hpp"

#include <fmt/format.h>

#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "common/integrity/clock.hpp"
#include "common/integrity/reader.hpp"
#include "publisher/atomic_write.hpp"
#include "publisher/journal.hpp"
#include "publisher/store.hpp"

namespace publisher {

namespace {

// Key blocks are small; a larger file is not one.
constexpr std::uint64_t MAX_KEY_FILE_BYTES = 1u << 20;

// Exactly one key is required because callers identify the whole block by a single fingerprint.
core::Result<integrity::PGPVerifier> readPublicKey(std::string_view text) {
    integrity::PGPVerifier key;
    TRY(key.ReadKey(integrity::readerOf(text)));
    if (key.entityCount() != 1) return core::fail("expected public key to contain only one entity");
    return key;
}

}  // namespace

core::Result<integrity::KeyCertification> Certify(const CertifyRequest& request) {
    TRY_ASSIGN(auto gpg, GpgProgram(request.gpg));
    TRY_ASSIGN(auto publicText, files::ReadFile(request.publicKey, MAX_KEY_FILE_BYTES));
    // Checked by hand instead of with TRY so that the error can name the file.
    auto current = readPublicKey(publicText);
    if (!current) return core::wrapped("{}: {}", request.publicKey.string(), current.error());
    TRY_ASSIGN(auto rootSecret, files::ReadFile(request.rootSecret, MAX_KEY_FILE_BYTES));

    TRY_ASSIGN(auto certified, CertifyWithGpg({.gpg = gpg,
                                               .rootSecretBlock = rootSecret,
                                               .rootPassphrase = request.passphrase,
                                               .repositoryPublicBlock = publicText,
                                               .repositoryFingerprint = current->fingerprint(),
                                               .days = request.days}));
    // The block from gpg is parsed afresh and examined under the root block from the same run, so
    // the checks below judge the very bytes that will be written.
    TRY_ASSIGN(auto renewed, readPublicKey(certified.repositoryPublicBlock));
    TRY_ASSIGN(auto verdict, renewed.ExamineKeyWith(certified.rootPublicBlock));
    if (verdict.fingerprint != current->fingerprint()) {
        return core::fail("gpg certified {} instead of {}", verdict.fingerprint,
                          current->fingerprint());
    }
    if (auto problem = verdict.problem(); !problem) {
        return core::wrapped("the renewed key is not accepted under the root key: {}",
                             problem.error());
    }
    // This is the only write, so any earlier failure leaves the key file as it was.
    TRY(writeAtomically(request.publicKey, certified.repositoryPublicBlock, 0644));
    return verdict;
}

namespace {

// Puts the key block in place of the published key, as one journalled move.
core::Status publishKey(const std::filesystem::path& root, const std::string& block) {
    // The order matters: the new key is staged and hashed, the journal that names it is written,
    // and only then is the move carried out.
    PendingFolder pending;
    TRY_ASSIGN(auto folder, pending.path(root));
    const std::filesystem::path made = folder / "key";
    TRY(writeAtomically(made, block, 0644));
    // Both paths are relative to the repository: with root "/repo", a staged "/repo/x/key" is
    // recorded as "x/key".
    Placement step{.from = files::ToUtf8(made.lexically_relative(root)),
                   .to = std::string(KEY_FILE),
                   .proof = "",
                   .hash = {}};
    TRY_ASSIGN(step.hash, ProofHash(made, ""));
    const Journal journal{.placements = {step}, .removals = {}};
    TRY(WriteJournal(root, journal));
    // From here on the journal refers to the staged file, so its folder must outlast a failure of
    // the move.
    pending.keep();
    // On failure the staged folder is left in place for the recorded move. After success it is no
    // longer needed, and an error in removing it is ignored because the key is already published.
    if (auto done = CarryOutRecorded(root, journal); !done) return done;
    (void)files::RemoveAll(folder);
    return {};
}

}  // namespace

core::Result<Revocation> Revoke(const RevocationRequest& request) {
    TRY_ASSIGN(auto gpg, GpgProgram(request.gpg));
    TRY_ASSIGN(auto publicText, files::ReadFile(request.revokedPublic, MAX_KEY_FILE_BYTES));
    auto revoked = readPublicKey(publicText);
    if (!revoked) return core::wrapped("{}: {}", request.revokedPublic.string(), revoked.error());
    TRY_ASSIGN(auto rootSecret, files::ReadFile(request.rootSecret, MAX_KEY_FILE_BYTES));

    TRY_ASSIGN(auto made,
               RevokeCertificationWithGpg({.gpg = gpg,
                                           .rootSecretBlock = rootSecret,
                                           .rootPassphrase = request.passphrase,
                                           .repositoryPublicBlock = publicText,
                                           .repositoryFingerprint = revoked->fingerprint()}));
    TRY_ASSIGN(auto withdrawn, readPublicKey(made.repositoryPublicBlock));
    TRY_ASSIGN(auto verdict, withdrawn.ExamineKeyWith(made.rootPublicBlock));
    // Besides being the same key, it must now be judged revoked; any other verdict ends here,
    // before a file is changed.
    if (verdict.fingerprint != revoked->fingerprint() ||
        verdict.trust != integrity::KeyTrust::CertificationRevoked) {
        return core::fail("gpg made no revocation of the root's certification of {} that holds",
                          revoked->fingerprint());
    }
    // The key file is replaced before the repository is looked at, so an error further down leaves
    // the revocation already in this file.
    TRY(writeAtomically(request.revokedPublic, made.repositoryPublicBlock, 0644));

    Revocation out{.fingerprint = revoked->fingerprint(), .published = false};
    auto published = files::ReadFile(request.root / KEY_FILE, MAX_KEY_FILE_BYTES);
    if (!published) {
        // A repository without a published key is a normal result, with published left false;
        // other read errors are passed on.
        if (files::isNotExist(published.error())) return out;
        return std::unexpected(published.error());
    }
    auto current = readPublicKey(*published);
    // Fingerprints are compared, not bytes, because certifications change the block but not the
    // key's fingerprint.
    if (!current || current->fingerprint() != revoked->fingerprint()) return out;
    TRY(publishKey(request.root, made.repositoryPublicBlock));
    // Set only once the move has succeeded.
    out.published = true;
    return out;
}

// A key that can't be examined gives no notice, like one whose certification never ends.
std::optional<std::string> CertificationProblem(const integrity::PGPVerifier& key,
                                                std::string_view rootKeyText, std::int64_t now) {
    auto verdict = key.ExamineKeyWith(rootKeyText);
    if (!verdict || !verdict->certificationEnds) return std::nullopt;
    const std::int64_t left = *verdict->certificationEnds - now;
    // The limit is inclusive: with exactly 2,592,000 seconds left the notice appears and says 30
    // days, with one second more it does not. Days are cut to whole ones, so 36 hours are shown as
    // 1.
    if (left > CERTIFICATION_NOTICE_SECONDS) return std::nullopt;
    return fmt::format(
        "the root's certification of the repository key {} ends at {}, {} days from now; zarn "
        "refuses the key after that (certify renews it, then sign --public publishes it)",
        verdict->fingerprint, integrity::FormatUnixTime(*verdict->certificationEnds),
        left / (24 * 3600));
}

}  // namespace publisher
