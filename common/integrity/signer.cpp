/*
 * Makes armoured detached OpenPGP signatures with a secret key, and creates and
 * passphrase-protects such keys, all through librnp key stores held in memory. A Signer comes from
 * load, which reads a key file and hands its text to fromText; that picks one signing key and
 * unlocks it if needed. After that, signFile and signText need no passphrase: they wrap their data
 * as a librnp input and share signInput. GenerateKey and ProtectSecretKey work in a temporary key
 * store that is dropped on return, so the armoured blocks they return are the only result.
 * Failures come back as error results naming the step.
 */
#include "common/integrity/signer.hpp"

#include <nlohmann/json.hpp>

#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "common/integrity/rnp_handles.hpp"

namespace integrity {

namespace {

// 1u << 20 is 1,048,576 bytes; a file of exactly this size is still accepted.
constexpr std::size_t MAX_SECRET_KEY_SIZE = 1u << 20;

// Returns a copy, because the Buffer frees librnp's text when this function ends.
core::Result<std::string> fingerprintOf(rnp_key_handle_t key) {
    rnp::Buffer fpr;
    if (auto ok = rnp::check(rnp_key_get_fprint(key, fpr.out()), "rnp_key_get_fprint"); !ok) {
        return std::unexpected(ok.error());
    }
    return std::string(fpr.view());
}

// Runs `write` against an in-memory output and returns what it wrote.
template <class Write>
core::Result<std::string> toMemory(Write&& write) {
    rnp::Output output;
    if (auto ok = rnp::check(rnp_output_to_memory(output.out(), 0), "rnp_output_to_memory"); !ok) {
        return std::unexpected(ok.error());
    }
    // If `write` fails, whatever reached the output so far is dropped and only the error is
    // returned.
    if (auto ok = write(output.get()); !ok) return std::unexpected(ok.error());
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (auto ok = rnp::check(rnp_output_memory_get_buf(output.get(), &data, &size, false),
                             "rnp_output_memory_get_buf");
        !ok) {
        return std::unexpected(ok.error());
    }
    // The `false` above asks for no copy, so `data` still belongs to `output`. The bytes must be
    // copied into the string before `output` is destroyed on return.
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Loads the public and secret keys of an ASCII-armoured secret key block into a key store.
core::Status loadSecretKeys(rnp_ffi_t ffi, std::string_view secretKeyBlock) {
    // The input borrows the caller's bytes instead of copying them, which is enough because the
    // load finishes before this function returns.
    rnp::Input input;
    TRY(rnp::check(rnp_input_from_memory(
                       input.out(), reinterpret_cast<const std::uint8_t*>(secretKeyBlock.data()),
                       secretKeyBlock.size(), false),
                   "rnp_input_from_memory"));
    return rnp::check(rnp_load_keys(ffi, RNP_KEYSTORE_GPG, input.get(),
                                    RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS),
                      "rnp_load_keys");
}

// The fingerprints of every key in a key store, listed before any of the keys is used: the
// iterator has ended when they are.
core::Result<std::vector<std::string>> fingerprintsIn(rnp_ffi_t ffi) {
    rnp::IdentifierIterator it;
    TRY(rnp::check(rnp_identifier_iterator_create(ffi, it.out(), "fingerprint"),
                   "rnp_identifier_iterator_create"));
    std::vector<std::string> fingerprints;
    for (const char* id = nullptr;
         rnp_identifier_iterator_next(it.get(), &id) == RNP_SUCCESS && id != nullptr;) {
        // `id` is owned by the iterator, so the text is copied before the next step.
        fingerprints.emplace_back(id);
    }
    return fingerprints;
}

// Takes ownership of `input`, so the source is released once signing ends, while the key store and
// key stay with the Signer for further signatures. The operation must be created first, then given
// its key, armor and hash, and only then executed. Finishing the output comes last, before
// toMemory reads the buffer.
core::Result<std::string> signInput(const rnp::Ffi& ffi, const rnp::Key& key, rnp::Input input) {
    return toMemory([&](rnp_output_t output) -> core::Status {
        rnp::OpSign op;
        auto ok = rnp::check(rnp_op_sign_detached_create(op.out(), ffi.get(), input.get(), output),
                             "rnp_op_sign_detached_create");
        if (!ok) return ok;
        ok = rnp::check(rnp_op_sign_add_signature(op.get(), key.get(), nullptr),
                        "rnp_op_sign_add_signature");
        if (!ok) return ok;
        ok = rnp::check(rnp_op_sign_set_armor(op.get(), true), "rnp_op_sign_set_armor");
        if (!ok) return ok;
        ok = rnp::check(rnp_op_sign_set_hash(op.get(), "SHA256"), "rnp_op_sign_set_hash");
        if (!ok) return ok;
        ok = rnp::check(rnp_op_sign_execute(op.get()), "rnp_op_sign_execute");
        if (!ok) return ok;
        return rnp::check(rnp_output_finish(output), "rnp_output_finish");
    });
}

}  // namespace

// Members are destroyed in reverse order, so the key handle is released before the key store it
// came from. Keep `ffi` declared first.
struct Signer::Keys {
    rnp::Ffi ffi;
    rnp::Key key;
};

// The handles start empty and fromText fills them. A moved-from Signer has no Keys left, so it
// must not be asked to sign.
Signer::Signer() : keys_(std::make_unique<Keys>()) {}
Signer::~Signer() = default;
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;

core::Result<Signer> Signer::load(const std::filesystem::path& secretKeyFile,
                                  const std::optional<std::string>& passphrase) {
    TRY_ASSIGN(auto file, files::Open(secretKeyFile));
    std::string text;
    char block[4096];
    for (;;) {
        TRY_ASSIGN(auto n, file.read(block, sizeof block));
        if (n == 0) break;
        // Checked before appending, so `text` never grows past the limit: 256 full blocks of 4096
        // bytes just fit, and one more byte is an error.
        if (text.size() + n > MAX_SECRET_KEY_SIZE) {
            return core::fail("secret key file {} is larger than {} bytes", secretKeyFile.string(),
                              MAX_SECRET_KEY_SIZE);
        }
        text.append(block, n);
    }
    auto signer = fromText(text, passphrase);
    if (!signer) return core::wrapped("{}: {}", secretKeyFile.string(), signer.error());
    return signer;
}

// Takes the first key, in the key store's listing order, that has its secret part and may sign.
// Once such a key is found the choice is final: a missing or wrong passphrase is an error, and
// later keys are not tried. A passphrase given for an unprotected key is ignored.
core::Result<Signer> Signer::fromText(std::string_view secretKeyBlock,
                                      const std::optional<std::string>& passphrase) {
    Signer signer;
    TRY_ASSIGN(auto ffi, rnp::NewKeyStore());
    signer.keys_->ffi = std::move(ffi);

    TRY(loadSecretKeys(signer.keys_->ffi.get(), secretKeyBlock));

    TRY_ASSIGN(const auto fingerprints, fingerprintsIn(signer.keys_->ffi.get()));
    for (const auto& fpr : fingerprints) {
        rnp::Key key;
        if (rnp_locate_key(signer.keys_->ffi.get(), "fingerprint", fpr.c_str(), key.out()) !=
                RNP_SUCCESS ||
            !key) {
            continue;
        }
        // Both start as false, so a query that fails without setting its flag makes the key be
        // skipped.
        bool secret = false;
        bool canSign = false;
        rnp_key_have_secret(key.get(), &secret);
        rnp_key_allows_usage(key.get(), "sign", &canSign);
        if (!secret || !canSign) continue;
        bool isProtected = false;
        rnp_key_is_protected(key.get(), &isProtected);
        if (isProtected) {
            if (!passphrase) {
                return core::fail(
                    "the signing key {} is protected by a passphrase; give it with "
                    "--passphrase-file",
                    fpr);
            }
            // The key is unlocked here once and kept, since signInput has no passphrase to offer
            // when it signs later.
            if (rnp_key_unlock(key.get(), passphrase->c_str()) != RNP_SUCCESS) {
                return core::fail("the passphrase does not unlock the signing key {}", fpr);
            }
        }
        signer.fingerprint_ = fpr;
        signer.keys_->key = std::move(key);
        return signer;
    }
    // Also reached for a block with only public keys, or whose keys may certify but not sign.
    return core::fail("no secret key that may sign found in the key block");
}

core::Result<std::string> Signer::signFile(const std::filesystem::path& file) const {
    rnp::Input input;
    // rnp takes UTF-8 paths on every platform (the narrow form of a path is UTF-8 on Windows).
    const std::string path = file.string();
    if (auto ok = rnp::check(rnp_input_from_path(input.out(), path.c_str()), "rnp_input_from_path");
        !ok) {
        return core::wrapped("signing {}: {}", file.string(), ok.error());
    }
    return signInput(keys_->ffi, keys_->key, std::move(input));
}

// `data` is not copied, so it must stay valid until this call returns; the signature is complete
// by then.
core::Result<std::string> Signer::signText(std::string_view data) const {
    rnp::Input input;
    if (auto ok = rnp::check(
            rnp_input_from_memory(input.out(), reinterpret_cast<const std::uint8_t*>(data.data()),
                                  data.size(), false),
            "rnp_input_from_memory");
        !ok) {
        return std::unexpected(ok.error());
    }
    return signInput(keys_->ffi, keys_->key, std::move(input));
}

// Asks for a single EdDSA primary key without subkeys, allowed either to certify or to sign, not
// both. An expiration of 0 means that the key does not expire. The request sets no passphrase;
// ProtectSecretKey can add one to the secret block afterwards.
core::Result<KeyPair> GenerateKey(std::string_view userId, KeyUsage usage) {
    TRY_ASSIGN(auto ffi, rnp::NewKeyStore());
    nlohmann::json request = {
        {"primary",
         {{"type", "EDDSA"},
          {"userid", std::string(userId)},
          {"usage", nlohmann::json::array({usage == KeyUsage::Certify ? "certify" : "sign"})},
          {"expiration", 0}}}};
    rnp::Buffer results;
    if (auto ok =
            rnp::check(rnp_generate_key_json(ffi.get(), request.dump().c_str(), results.out()),
                       "rnp_generate_key_json");
        !ok) {
        return std::unexpected(ok.error());
    }
    // Parsing, `at` and `get` throw when the answer lacks the expected shape; the handler below
    // turns that into an error result. The grip in the answer is what finds the new key in the
    // store.
    try {
        auto answer = nlohmann::json::parse(results.view());
        std::string grip = answer.at("primary").at("grip").get<std::string>();
        rnp::Key key;
        if (auto ok = rnp::check(rnp_locate_key(ffi.get(), "grip", grip.c_str(), key.out()),
                                 "rnp_locate_key");
            !ok || !key) {
            return core::fail("the generated key cannot be found");
        }
        TRY_ASSIGN(auto fingerprint, fingerprintOf(key.get()));
        KeyPair pair;
        pair.fingerprint = fingerprint;
        // Each call writes into its own memory output, so the public and secret blocks come out as
        // separate armoured texts.
        auto exportAs = [&](std::uint32_t flags) {
            return toMemory([&](rnp_output_t output) {
                return rnp::check(rnp_key_export(key.get(), output, flags | RNP_KEY_EXPORT_ARMORED),
                                  "rnp_key_export");
            });
        };
        TRY_ASSIGN(auto pub, exportAs(RNP_KEY_EXPORT_PUBLIC));
        TRY_ASSIGN(auto sec, exportAs(RNP_KEY_EXPORT_SECRET));
        pair.publicBlock = std::move(pub);
        pair.secretBlock = std::move(sec);
        return pair;
    } catch (const nlohmann::json::exception& e) {
        return core::fail("reading the key generation result: {}", e.what());
    }
}

// Protects the keys one by one, subkeys included, and exports only after all have succeeded, so a
// partly protected block is never returned.
core::Result<std::string> ProtectSecretKey(std::string_view secretKeyBlock,
                                           std::string_view passphrase) {
    TRY_ASSIGN(auto ffi, rnp::NewKeyStore());
    TRY(loadSecretKeys(ffi.get(), secretKeyBlock));
    TRY_ASSIGN(const auto fingerprints, fingerprintsIn(ffi.get()));
    // librnp wants a zero-terminated string, which a string_view does not guarantee.
    const std::string password(passphrase);
    rnp::Key primary;
    for (const auto& fpr : fingerprints) {
        rnp::Key key;
        TRY(rnp::check(rnp_locate_key(ffi.get(), "fingerprint", fpr.c_str(), key.out()),
                       "rnp_locate_key"));
        // The null cipher mode and the 0 iterations leave those two choices to librnp's defaults.
        TRY(rnp::check(rnp_key_protect(key.get(), password.c_str(), "AES256", nullptr, "SHA256", 0),
                       "rnp_key_protect"));
        bool isPrimary = false;
        rnp_key_is_primary(key.get(), &isPrimary);
        // Keeps the first primary key for the export, which brings its subkeys along by flag;
        // further primary keys in the block are not exported.
        if (isPrimary && !primary) primary = std::move(key);
    }
    if (!primary) return core::fail("no secret key found in the key block");
    return toMemory([&](rnp_output_t output) {
        return rnp::check(
            rnp_key_export(primary.get(), output,
                           RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS),
            "rnp_key_export");
    });
}

}  // namespace integrity
