#include "tests/repo_builder/signer.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <fstream>
#include <sstream>

namespace repo_builder {

namespace fs = std::filesystem;

namespace {

// Owners of the librnp handles, so that every way out releases them.
struct FfiDeleter {
    void operator()(rnp_ffi_st* ffi) const { rnp_ffi_destroy(ffi); }
};
struct InputDeleter {
    void operator()(rnp_input_st* input) const { rnp_input_destroy(input); }
};
struct OutputDeleter {
    void operator()(rnp_output_st* output) const { rnp_output_destroy(output); }
};
struct KeyDeleter {
    void operator()(rnp_key_handle_st* key) const { rnp_key_handle_destroy(key); }
};
struct SignDeleter {
    void operator()(rnp_op_sign_st* op) const { rnp_op_sign_destroy(op); }
};

core::Status check(rnp_result_t result, const char* call) {
    if (result == RNP_SUCCESS) return {};
    return core::fail("{}: {}", call, rnp_result_to_string(result));
}

}  // namespace

fs::path keysDir() {
    return fs::path(ZARN_FIXTURES_DIR) / "keys";
}
fs::path repositorySecretKey() {
    return keysDir() / "repository.secret.asc";
}
fs::path repositoryPublicKey() {
    return keysDir() / "repository.public.asc";
}
fs::path uncertifiedPublicKey() {
    return keysDir() / "self-signed.public.asc";
}

core::Result<std::string> sandboxRootKey() {
    fs::path path =
        fs::path(ZARN_SOURCE_DIR) / "common" / "integrity" / "keys" / "sandbox-root.asc";
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::fail("cannot read {}", path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Signer::State {
    std::unique_ptr<rnp_ffi_st, FfiDeleter> ffi;
    std::unique_ptr<rnp_key_handle_st, KeyDeleter> key;
};

Signer::Signer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;
Signer::~Signer() = default;

core::Result<Signer> Signer::load(const fs::path& secretKeyFile) {
    auto state = std::make_unique<State>();
    rnp_ffi_t ffi = nullptr;
    if (auto st = check(rnp_ffi_create(&ffi, "GPG", "GPG"), "rnp_ffi_create"); !st) {
        return std::unexpected(st.error());
    }
    state->ffi.reset(ffi);

    rnp_input_t raw = nullptr;
    if (auto st = check(rnp_input_from_path(&raw, secretKeyFile.c_str()), "rnp_input_from_path");
        !st) {
        return std::unexpected(st.error());
    }
    std::unique_ptr<rnp_input_st, InputDeleter> input(raw);
    if (auto st = check(rnp_load_keys(ffi, "GPG", input.get(),
                                      RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS),
                        "rnp_load_keys");
        !st) {
        return std::unexpected(st.error());
    }

    // The first key of the file that has its secret half signs.
    rnp_identifier_iterator_t it = nullptr;
    if (auto st = check(rnp_identifier_iterator_create(ffi, &it, "fingerprint"),
                        "rnp_identifier_iterator_create");
        !st) {
        return std::unexpected(st.error());
    }
    const char* fingerprint = nullptr;
    while (rnp_identifier_iterator_next(it, &fingerprint) == RNP_SUCCESS && fingerprint) {
        rnp_key_handle_t key = nullptr;
        if (rnp_locate_key(ffi, "fingerprint", fingerprint, &key) != RNP_SUCCESS || !key) continue;
        std::unique_ptr<rnp_key_handle_st, KeyDeleter> owned(key);
        bool secret = false, canSign = false;
        rnp_key_have_secret(key, &secret);
        rnp_key_allows_usage(key, "sign", &canSign);
        if (secret && canSign) {
            state->key = std::move(owned);
            break;
        }
    }
    rnp_identifier_iterator_destroy(it);
    if (!state->key) return core::fail("no signing key in {}", secretKeyFile.string());
    return Signer(std::move(state));
}

core::Status Signer::signFile(const fs::path& file) const {
    rnp_input_t rawInput = nullptr;
    if (auto st = check(rnp_input_from_path(&rawInput, file.c_str()), "rnp_input_from_path"); !st) {
        return st;
    }
    std::unique_ptr<rnp_input_st, InputDeleter> input(rawInput);
    fs::path target = file;
    target += ".asc";
    rnp_output_t rawOutput = nullptr;
    if (auto st = check(rnp_output_to_path(&rawOutput, target.c_str()), "rnp_output_to_path");
        !st) {
        return st;
    }
    std::unique_ptr<rnp_output_st, OutputDeleter> output(rawOutput);

    rnp_op_sign_t rawOp = nullptr;
    if (auto st =
            check(rnp_op_sign_detached_create(&rawOp, state_->ffi.get(), input.get(), output.get()),
                  "rnp_op_sign_detached_create");
        !st) {
        return st;
    }
    std::unique_ptr<rnp_op_sign_st, SignDeleter> op(rawOp);
    if (auto st = check(rnp_op_sign_add_signature(op.get(), state_->key.get(), nullptr),
                        "rnp_op_sign_add_signature");
        !st) {
        return st;
    }
    if (auto st = check(rnp_op_sign_set_armor(op.get(), true), "rnp_op_sign_set_armor"); !st) {
        return st;
    }
    if (auto st = check(rnp_op_sign_execute(op.get()), "rnp_op_sign_execute"); !st) return st;
    op.reset();
    return check(rnp_output_finish(output.get()), "rnp_output_finish");
}

}  // namespace repo_builder
