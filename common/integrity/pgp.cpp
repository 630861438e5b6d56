#include "common/integrity/pgp.hpp"

#include <optional>
#include <vector>

#include "build_info.hpp"
#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "common/integrity/certification_revocation.hpp"
#include "common/integrity/clock.hpp"
#include "common/integrity/environment.hpp"
#include "common/integrity/packets.hpp"
#include "common/integrity/rnp_handles.hpp"
#include "orvane-log/log.hpp"

namespace integrity {

namespace {

// Key blocks and signatures are small; these limits only stop a hostile repository from making
// the program read an endless file into memory.
constexpr std::size_t MAX_KEY_BLOCK_SIZE = 16u << 20;
constexpr std::size_t MAX_SIGNATURE_SIZE = 1u << 20;
constexpr std::size_t READ_BLOCK_SIZE = 64u << 10;

constexpr std::string_view PUBLIC_KEY_BLOCK_HEADER = "-----BEGIN PGP PUBLIC KEY BLOCK-----";

core::Result<std::string> readAll(const Reader& reader, std::size_t limit, std::string_view what) {
    std::string text;
    std::vector<char> block(READ_BLOCK_SIZE);
    for (;;) {
        TRY_ASSIGN(auto count, reader(block.data(), block.size()));
        if (count == 0) return text;
        if (text.size() + count > limit)
            return core::fail("{} is larger than {} bytes", what, limit);
        text.append(block.data(), count);
    }
}

// Adds to whatever the key store already holds, which is how VerifyKeyWith brings two key blocks
// together. The input refers to `text` without copying it, so the text must stay alive during the
// call. Secret keys are not loaded.
core::Status loadPublicKeys(const rnp::Ffi& ffi, std::string_view text) {
    rnp::Input input;
    auto ok = rnp::check(
        rnp_input_from_memory(input.out(), reinterpret_cast<const std::uint8_t*>(text.data()),
                              text.size(), false),
        "rnp_input_from_memory");
    if (!ok) return ok;
    return rnp::check(
        rnp_load_keys(ffi.get(), RNP_KEYSTORE_GPG, input.get(), RNP_LOAD_SAVE_PUBLIC_KEYS),
        "rnp_load_keys");
}

core::Result<rnp::Key> locateKey(const rnp::Ffi& ffi, const char* type, std::string_view id) {
    rnp::Key key;
    // librnp needs a terminated C string, which a string_view does not promise.
    const std::string text(id);
    if (auto ok =
            rnp::check(rnp_locate_key(ffi.get(), type, text.c_str(), key.out()), "rnp_locate_key");
        !ok) {
        return std::unexpected(ok.error());
    }
    // librnp reports success with an empty handle when no key matches, so the status alone does
    // not prove that a key was found.
    if (!key) return core::fail("rnp_locate_key failed: no key {}", id);
    return key;
}

core::Result<std::string> keyFingerprint(const rnp::Key& key) {
    rnp::Buffer fpr;
    if (auto ok = rnp::check(rnp_key_get_fprint(key.get(), fpr.out()), "rnp_key_get_fprint"); !ok) {
        return std::unexpected(ok.error());
    }
    return std::string(fpr.view());
}

// The fingerprints of the primary keys (entities) in a key store.
core::Result<std::vector<std::string>> primaryKeys(const rnp::Ffi& ffi) {
    rnp::IdentifierIterator it;
    auto ok = rnp::check(rnp_identifier_iterator_create(ffi.get(), it.out(), "fingerprint"),
                         "rnp_identifier_iterator_create");
    if (!ok) return std::unexpected(ok.error());
    std::vector<std::string> fingerprints;
    std::vector<std::string> all;
    for (;;) {
        const char* id = nullptr;
        ok =
            rnp::check(rnp_identifier_iterator_next(it.get(), &id), "rnp_identifier_iterator_next");
        if (!ok) return std::unexpected(ok.error());
        if (id == nullptr) break;
        all.emplace_back(id);
    }
    it.reset();
    for (const auto& fpr : all) {
        TRY_ASSIGN(auto key, locateKey(ffi, "fingerprint", fpr));
        bool primary = false;
        ok = rnp::check(rnp_key_is_primary(key.get(), &primary), "rnp_key_is_primary");
        if (!ok) return std::unexpected(ok.error());
        if (primary) fingerprints.push_back(fpr);
    }
    return fingerprints;
}

core::Result<bool> isRevoked(const rnp::Key& key) {
    bool revoked = false;
    TRY(rnp::check(rnp_key_is_revoked(key.get(), &revoked), "rnp_key_is_revoked"));
    return revoked;
}

// The key that made a document signature must be allowed to sign, and neither it nor (for a
// subkey) its primary key may be revoked.
core::Status checkSigningKey(const rnp::Ffi& ffi, const rnp::Key& key) {
    bool allowed = false;
    auto ok = rnp::check(rnp_key_allows_usage(key.get(), "sign", &allowed), "rnp_key_allows_usage");
    if (!ok) return ok;
    if (!allowed) return core::fail("signature made by a key that may not sign");
    auto revoked = isRevoked(key);
    if (!revoked) return std::unexpected(revoked.error());
    bool primary = false;
    ok = rnp::check(rnp_key_is_primary(key.get(), &primary), "rnp_key_is_primary");
    if (!ok) return ok;
    if (!*revoked && !primary) {
        rnp::Buffer primaryFpr;
        ok = rnp::check(rnp_key_get_primary_fprint(key.get(), primaryFpr.out()),
                        "rnp_key_get_primary_fprint");
        if (!ok) return ok;
        TRY_ASSIGN(auto primaryKey, locateKey(ffi, "fingerprint", primaryFpr.view()));
        revoked = isRevoked(primaryKey);
        if (!revoked) return std::unexpected(revoked.error());
    }
    if (*revoked) return core::fail("signature made by a revoked key");
    return {};
}

// Makes librnp judge validity at `seconds` since 1970 instead of its own reading of the clock.
core::Status atTime(const rnp::Ffi& ffi, std::int64_t seconds) {
    return rnp::check(rnp_set_timestamp(ffi.get(), static_cast<std::uint64_t>(seconds)),
                      "rnp_set_timestamp");
}

// librnp refuses a signature made after the time it judges at as invalid, like any bad one; the
// creation time of a refused signature tells that case apart, and its fix is the clock.
std::optional<std::int64_t> futureSignatureTime(const rnp::OpVerify& op, std::int64_t latest) {
    std::size_t count = 0;
    if (rnp_op_verify_get_signature_count(op.get(), &count) != RNP_SUCCESS) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        rnp_op_verify_signature_t sig = nullptr;
        std::uint32_t created = 0;
        if (rnp_op_verify_get_signature_at(op.get(), i, &sig) == RNP_SUCCESS &&
            rnp_op_verify_signature_get_status(sig) != RNP_SUCCESS &&
            rnp_op_verify_signature_get_times(sig, &created, nullptr) == RNP_SUCCESS &&
            static_cast<std::int64_t>(created) > latest) {
            return created;
        }
    }
    return std::nullopt;
}

// Feeds a Reader to librnp. A read failure is kept so that the caller can return it instead of
// librnp's generic read error.
struct CallbackSource {
    // Not owned: the reader and this struct must both outlive the librnp input that calls back
    // into them.
    const Reader* reader;
    std::optional<core::Error> failure;

    // Returning true with a count of 0 tells librnp that the data has ended, so a failed read has
    // to return false; otherwise a cut-off file would look like a complete one.
    static bool read(void* context, void* buffer, std::size_t size, std::size_t* count) {
        auto* self = static_cast<CallbackSource*>(context);
        auto result = (*self->reader)(buffer, size);
        if (!result) {
            self->failure = result.error();
            *count = 0;
            return false;
        }
        *count = *result;
        return true;
    }
    // Nothing to release, as the caller owns the reader.
    static void close(void*) {}
};

// What a user-ID signature made by the root primary key says about the repository key.
enum class RootSignature { Other, Certification, EndedCertification, FutureCertification };

struct RootSignatureInfo {
    RootSignature kind = RootSignature::Other;
    std::int64_t created = 0;
    std::optional<std::int64_t> ends;  // created plus the signature's expiration, when it has one
};

core::Result<RootSignatureInfo> examineRootSignature(const rnp::Signature& sig,
                                                     std::string_view ownKeyId,
                                                     std::string_view rootFingerprint,
                                                     std::int64_t judgedAt) {
    RootSignatureInfo info;
    rnp::Buffer type;
    TRY(rnp::check(rnp_signature_get_type(sig.get(), type.out()), "rnp_signature_get_type"));
    // "certification revocation" (0x30) withdraws certifications; RootRevocations reads those.
    if (!type.view().starts_with("certification") ||
        type.view().find("revocation") != std::string_view::npos) {
        return info;
    }
    rnp::Buffer keyId;
    TRY(rnp::check(rnp_signature_get_keyid(sig.get(), keyId.out()), "rnp_signature_get_keyid"));
    if (keyId.view() == ownKeyId) return info;  // a self-signature
    rnp::Key signer;
    auto ok =
        rnp::check(rnp_signature_get_signer(sig.get(), signer.out()), "rnp_signature_get_signer");
    if (!ok || !signer) return info;  // made by a key outside this key store
    TRY_ASSIGN(auto signerFpr, keyFingerprint(signer));
    if (signerFpr != rootFingerprint) return info;
    std::uint32_t created = 0;
    std::uint32_t expiration = 0;
    TRY(rnp::check(rnp_signature_get_creation(sig.get(), &created), "rnp_signature_get_creation"));
    TRY(rnp::check(rnp_signature_get_expiration(sig.get(), &expiration),
                   "rnp_signature_get_expiration"));
    info.created = created;
    if (expiration != 0) info.ends = std::int64_t(created) + expiration;
    const bool valid = rnp_signature_is_valid(sig.get(), 0) == RNP_SUCCESS;
    if (valid) {
        info.kind = RootSignature::Certification;
    } else if (info.ends && *info.ends <= judgedAt) {
        info.kind = RootSignature::EndedCertification;
    } else if (info.created > judgedAt) {
        info.kind = RootSignature::FutureCertification;
    }
    return info;
}

// Certifications are checked one by one until the root's is found, so a key that carries
// thousands of them is refused before the first check.
core::Status checkCertificationCount(const rnp::Key& key, std::size_t uidCount) {
    std::size_t total = 0;
    for (std::size_t u = 0; u < uidCount; ++u) {
        rnp::Uid uid;
        auto ok = rnp::check(rnp_key_get_uid_handle_at(key.get(), u, uid.out()),
                             "rnp_key_get_uid_handle_at");
        if (!ok) return ok;
        std::size_t count = 0;
        ok = rnp::check(rnp_uid_get_signature_count(uid.get(), &count),
                        "rnp_uid_get_signature_count");
        if (!ok) return ok;
        // All signatures on the user IDs count, self-signatures included, and the sum is taken
        // over the whole key: two user IDs with 200 and 57 signatures make 257 and are refused,
        // while 256 in total would pass.
        total += count;
    }
    if (total > MAX_KEY_CERTIFICATIONS) {
        return core::fail("public key carries {} certifications; at most {} are accepted", total,
                          MAX_KEY_CERTIFICATIONS);
    }
    return {};
}

}  // namespace

// Holds the key store that Verify uses; the handle inside stays empty until a store has been
// created.
struct PGPVerifier::KeyRing {
    rnp::Ffi ffi;
};

// `ring_` itself is set even when creating the store fails, which is why the methods test
// `ring_->ffi` and not `ring_`.
PGPVerifier::PGPVerifier() : ring_(std::make_unique<KeyRing>()) {
    // Creating an empty key store fails only when memory runs out; an empty handle then simply
    // accepts nothing.
    if (auto ffi = rnp::NewKeyStore()) ring_->ffi = std::move(*ffi);
}

// Defaulted here because destroying `ring_` needs the complete KeyRing type. After a move the
// source has no ring, so it may only be destroyed or assigned to.
PGPVerifier::~PGPVerifier() = default;
PGPVerifier::PGPVerifier(PGPVerifier&&) noexcept = default;
PGPVerifier& PGPVerifier::operator=(PGPVerifier&&) noexcept = default;

core::Status PGPVerifier::ReadKey(const Reader& key) {
    TRY_ASSIGN(auto text, readAll(key, MAX_KEY_BLOCK_SIZE, "public key block"));
    if (text.find(PUBLIC_KEY_BLOCK_HEADER) == std::string::npos) {
        return core::fail("no ASCII-armoured public key block found");
    }
    TRY_ASSIGN(auto ffi, rnp::NewKeyStore());
    TRY(loadPublicKeys(ffi, text));
    TRY_ASSIGN(auto primaries, primaryKeys(ffi));
    if (primaries.empty()) return core::fail("no public key found in the key block");
    ring_->ffi = std::move(ffi);
    keyBlock_ = std::move(text);
    return {};
}

core::Status PGPVerifier::Verify(const Reader& input, const Reader& signature) {
    if (!ring_->ffi) return core::fail("no public key to verify the signature with");
    TRY_ASSIGN(auto sigText, readAll(signature, MAX_SIGNATURE_SIZE, "signature"));
    // Every signature is checked, so their number is capped first. Text that does not
    // de-armour is left for the verification to refuse with its own message.
    if (auto count = CountArmouredSignatures(sigText); count && *count > MAX_SIGNATURES) {
        return core::fail("signature file holds {} signatures; at most {} are accepted", *count,
                          MAX_SIGNATURES);
    }

    CallbackSource source{&input, std::nullopt};
    rnp::Input sigInput;
    rnp::Input dataInput;
    rnp::OpVerify op;
    auto ok = rnp::check(
        rnp_input_from_memory(sigInput.out(), reinterpret_cast<const std::uint8_t*>(sigText.data()),
                              sigText.size(), false),
        "rnp_input_from_memory");
    if (!ok) return ok;
    ok = rnp::check(rnp_input_from_callback(dataInput.out(), &CallbackSource::read,
                                            &CallbackSource::close, &source),
                    "rnp_input_from_callback");
    if (!ok) return ok;
    ok = rnp::check(
        rnp_op_verify_detached_create(op.out(), ring_->ffi.get(), dataInput.get(), sigInput.get()),
        "rnp_op_verify_detached_create");
    if (!ok) return ok;
    ok = rnp::check(rnp_op_verify_set_flags(op.get(), RNP_VERIFY_REQUIRE_ALL_SIGS),
                    "rnp_op_verify_set_flags");
    if (!ok) return ok;
    // Signatures are judged at the latest time the allowed clock skew reaches, so one made on a
    // publisher's clock a little ahead of ours is accepted.
    const std::int64_t now = ClockNow();
    const std::int64_t latest = now + AllowedClockSkew();
    TRY(atTime(ring_->ffi, latest));
    ok = rnp::check(rnp_op_verify_execute(op.get()), "rnp_op_verify_execute");
    if (source.failure) return std::unexpected(*source.failure);
    if (!ok) {
        if (auto madeAt = futureSignatureTime(op, latest)) {
            return core::fail("{}", ClockOffMessage("the signature", *madeAt, now));
        }
        return ok;
    }

    std::size_t count = 0;
    ok = rnp::check(rnp_op_verify_get_signature_count(op.get(), &count),
                    "rnp_op_verify_get_signature_count");
    if (!ok) return ok;
    if (count == 0) return core::fail("no signature found");
    for (std::size_t i = 0; i < count; ++i) {
        rnp_op_verify_signature_t sig = nullptr;
        ok = rnp::check(rnp_op_verify_get_signature_at(op.get(), i, &sig),
                        "rnp_op_verify_get_signature_at");
        if (!ok) return ok;
        ok = rnp::check(rnp_op_verify_signature_get_status(sig),
                        "rnp_op_verify_signature_get_status");
        if (!ok) return ok;
        rnp::Key key;
        ok = rnp::check(rnp_op_verify_signature_get_key(sig, key.out()),
                        "rnp_op_verify_signature_get_key");
        if (!ok) return ok;
        if (!key) return core::fail("signature made by an unknown key");
        if (ok = checkSigningKey(ring_->ffi, key); !ok) return ok;
    }
    return {};
}

// Subkeys are not counted. An empty store and a failed listing both give 0, which VerifyKeyWith
// refuses because it wants exactly 1.
std::size_t PGPVerifier::entityCount() const {
    if (!ring_->ffi) return 0;
    auto primaries = primaryKeys(ring_->ffi);
    return primaries ? primaries->size() : 0;
}

core::Status PGPVerifier::VerifyKey() const {
    // The temporary key text lives until the call returns, so the view passed on stays valid
    // throughout.
    return VerifyKeyWith(chooseRootKey());
}

core::Status PGPVerifier::VerifyKeyWith(std::string_view rootKeyText) const {
    TRY_ASSIGN(auto certification, ExamineKeyWith(rootKeyText));
    return certification.problem();
}

std::string PGPVerifier::fingerprint() const {
    if (!ring_->ffi) return {};
    auto primaries = primaryKeys(ring_->ffi);
    return primaries && !primaries->empty() ? primaries->front() : std::string();
}

core::Status KeyCertification::problem() const {
    switch (trust) {
        case KeyTrust::Certified: return {};
        case KeyTrust::NotCertified: return core::fail("found no signature from the root key");
        case KeyTrust::CertificationEnded:
            return core::fail(
                "the root key's certification of the repository key {} ended at {}; the publisher "
                "must renew it",
                fingerprint, FormatUnixTime(certificationEnds.value_or(0)));
        case KeyTrust::CertificationRevoked:
            return core::fail("the root key revoked its certification of the repository key {}",
                              fingerprint);
        case KeyTrust::KeyRevoked:
            return core::fail("the repository key {} is revoked", fingerprint);
        case KeyTrust::KeyExpired:
            return core::fail("the repository key {} expired at {}", fingerprint,
                              FormatUnixTime(keyExpires.value_or(0)));
    }
    return core::fail("the repository key {} is not trusted", fingerprint);
}

namespace {

// The key's own end of validity, from its self-signatures; none when it never expires.
core::Result<std::optional<std::int64_t>> keyValidTill(const rnp::Key& key) {
    std::uint64_t till = 0;
    TRY(rnp::check(rnp_key_valid_till64(key.get(), &till), "rnp_key_valid_till64"));
    // 0 says the key has no valid self-signature at the time judged at (made later, say): that
    // is no expiry, and the signature checks that follow judge such a key.
    if (till == UINT64_MAX || till == 0) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(static_cast<std::int64_t>(till));
}

// The root's signatures on one user ID: the newest certification that holds and is not
// withdrawn by a later revocation, and the newest that ran out.
struct UidVerdict {
    std::optional<RootSignatureInfo> holding;
    std::optional<RootSignatureInfo> ended;
    std::optional<std::int64_t> madeAhead;  // a certification made after the time judged at
    bool revoked = false;
};

// Whether `candidate` is the later certification; of two made in the same second (a renewal
// made right after the first), the one that holds longer.
bool newer(const RootSignatureInfo& kept, const RootSignatureInfo& candidate) {
    if (kept.created != candidate.created) return kept.created < candidate.created;
    const auto end = [](const RootSignatureInfo& info) { return info.ends.value_or(INT64_MAX); };
    return end(kept) < end(candidate);
}

core::Result<UidVerdict> judgeUid(const rnp::Uid& uid, std::optional<std::int64_t> lastRevocation,
                                  std::string_view ownKeyId, std::string_view rootFingerprint,
                                  std::int64_t judgedAt) {
    std::size_t sigCount = 0;
    TRY(rnp::check(rnp_uid_get_signature_count(uid.get(), &sigCount),
                   "rnp_uid_get_signature_count"));
    std::vector<RootSignatureInfo> certifications;
    UidVerdict verdict;
    for (std::size_t s = 0; s < sigCount; ++s) {
        rnp::Signature sig;
        TRY(rnp::check(rnp_uid_get_signature_at(uid.get(), s, sig.out()),
                       "rnp_uid_get_signature_at"));
        TRY_ASSIGN(auto info, examineRootSignature(sig, ownKeyId, rootFingerprint, judgedAt));
        switch (info.kind) {
            case RootSignature::Certification: certifications.push_back(info); break;
            case RootSignature::EndedCertification:
                if (!verdict.ended || verdict.ended->created < info.created) verdict.ended = info;
                break;
            case RootSignature::FutureCertification: verdict.madeAhead = info.created; break;
            case RootSignature::Other: break;
        }
    }
    for (const auto& certification : certifications) {
        // A revocation withdraws every certification made up to its own time; one made after
        // it certifies anew.
        if (lastRevocation && certification.created <= *lastRevocation) {
            verdict.revoked = true;
            continue;
        }
        if (!verdict.holding || newer(*verdict.holding, certification))
            verdict.holding = certification;
    }
    return verdict;
}

}  // namespace

core::Result<KeyCertification> PGPVerifier::ExamineKeyWith(std::string_view rootKeyText) const {
    TRY_ASSIGN(auto rootRing, rnp::NewKeyStore());
    TRY(loadPublicKeys(rootRing, rootKeyText));
    TRY_ASSIGN(auto roots, primaryKeys(rootRing));
    if (roots.size() != 1) return core::fail("root public key contains no entities");
    if (entityCount() != 1) return core::fail("expected public key to contain only one entity");
    TRY_ASSIGN(auto repositories, primaryKeys(ring_->ffi));

    // Third-party certifications are checked by librnp only when the certifying key sits in the
    // same key store, so both keys are loaded into one.
    TRY_ASSIGN(auto both, rnp::NewKeyStore());
    TRY(loadPublicKeys(both, keyBlock_));
    TRY(loadPublicKeys(both, rootKeyText));
    const std::int64_t now = ClockNow();
    const std::int64_t judgedAt = now + AllowedClockSkew();
    TRY(atTime(both, judgedAt));
    TRY_ASSIGN(auto repository, locateKey(both, "fingerprint", repositories.front()));
    rnp::Buffer ownKeyId;
    TRY(rnp::check(rnp_key_get_keyid(repository.get(), ownKeyId.out()), "rnp_key_get_keyid"));

    KeyCertification result;
    result.fingerprint = repositories.front();
    TRY_ASSIGN(auto revoked, isRevoked(repository));
    if (revoked) {
        result.trust = KeyTrust::KeyRevoked;
        return result;
    }
    TRY_ASSIGN(result.keyExpires, keyValidTill(repository));
    if (result.keyExpires && *result.keyExpires <= now) {
        result.trust = KeyTrust::KeyExpired;
        return result;
    }

    std::size_t uidCount = 0;
    TRY(rnp::check(rnp_key_get_uid_count(repository.get(), &uidCount), "rnp_key_get_uid_count"));
    TRY(checkCertificationCount(repository, uidCount));
    TRY_ASSIGN(auto keyPackets, Dearmor(keyBlock_));
    TRY_ASSIGN(auto rootPackets, Dearmor(rootKeyText));
    TRY_ASSIGN(auto revocations, RootRevocations(keyPackets, rootPackets, judgedAt));
    bool withdrawn = false;
    std::optional<RootSignatureInfo> ended;
    std::optional<std::int64_t> madeAhead;
    for (std::size_t u = 0; u < uidCount; ++u) {
        rnp::Uid uid;
        TRY(rnp::check(rnp_key_get_uid_handle_at(repository.get(), u, uid.out()),
                       "rnp_key_get_uid_handle_at"));
        rnp::Buffer userId;
        TRY(rnp::check(rnp_key_get_uid_at(repository.get(), u, userId.out()),
                       "rnp_key_get_uid_at"));
        std::optional<std::int64_t> lastRevocation;
        for (const auto& revocation : revocations) {
            if (revocation.userId == userId.view() &&
                (!lastRevocation || *lastRevocation < revocation.created)) {
                lastRevocation = revocation.created;
            }
        }
        TRY_ASSIGN(auto verdict,
                   judgeUid(uid, lastRevocation, ownKeyId.view(), roots.front(), judgedAt));
        withdrawn = withdrawn || verdict.revoked;
        if (verdict.madeAhead) madeAhead = verdict.madeAhead;
        if (verdict.ended && (!ended || ended->created < verdict.ended->created))
            ended = verdict.ended;
        if (verdict.holding && (result.trust != KeyTrust::Certified ||
                                result.certifiedAt < verdict.holding->created)) {
            result.trust = KeyTrust::Certified;
            result.certifiedAt = verdict.holding->created;
            result.certificationEnds = verdict.holding->ends;
        }
    }
    if (result.trust == KeyTrust::Certified) return result;
    // A certification made ahead of this clock by more than the skew: the clock is to blame.
    if (madeAhead && !withdrawn)
        return core::fail("{}", ClockOffMessage("the signature", *madeAhead, now));
    if (withdrawn) {
        result.trust = KeyTrust::CertificationRevoked;
    } else if (ended) {
        result.trust = KeyTrust::CertificationEnded;
        result.certificationEnds = ended->ends;
    }
    return result;
}

core::Result<PGPVerifier> NewPGPVerifier(const std::filesystem::path& absKeyPath) {
    TRY_ASSIGN(auto file, files::Open(absKeyPath));
    PGPVerifier verifier;
    if (auto ok = verifier.ReadKey(readerOf(file)); !ok) return std::unexpected(ok.error());
    if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
    return verifier;
}

// A configured root key wins, and the sandbox setting is then not even parsed. Otherwise the
// setting picks one of the two built-in keys: "0" takes the production key, "1" the sandbox key,
// and "maybe" parses to -1, logs a warning and takes the sandbox key.
std::string chooseRootKeyFor(std::string_view rootPublicKey, std::string_view sandboxSetting) {
    if (!rootPublicKey.empty()) return std::string(rootPublicKey);
    int sandbox = parseBool(sandboxSetting);
    if (sandbox < 0) {
        orvane_log::get("integrity")
            .warning(
                "sandbox setting incorrect, defaulting to true. You might want to rebuild this "
                "application: {}",
                fmt::format("parsing \"{}\": not a boolean", sandboxSetting));
        sandbox = 1;
    }
    return std::string(sandbox == 1 ? build_info::sandboxRootKey : build_info::productionRootKey);
}

std::string chooseRootKey() {
    // Both values are fixed at build time, so the answer is the same for the whole run.
    return chooseRootKeyFor(build_info::rootPublicKey, build_info::sandbox);
}

}  // namespace integrity
