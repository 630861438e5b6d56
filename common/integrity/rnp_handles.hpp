#pragma once
// Owners for the C handles of librnp, so that every handle is released on every way out, and
// the conversion of a failed librnp call into an error that names the call. Used only inside
// this module.

#include <string_view>
#include <utility>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "common/core/error.hpp"
#include "common/core/unique_handle.hpp"

namespace integrity::rnp {

// A librnp handle type and the call that releases it.
template <class T, rnp_result_t (*Destroy)(T)>
struct HandleTraits {
    using Type = T;
    static constexpr T empty() { return nullptr; }
    static bool holds(T handle) { return handle != nullptr; }
    static void release(T handle) { Destroy(handle); }
};

// A non-copyable owner of one librnp handle, released by `Destroy`.
template <class T, rnp_result_t (*Destroy)(T)>
using Handle = core::UniqueHandle<HandleTraits<T, Destroy>>;

using Ffi = Handle<rnp_ffi_t, rnp_ffi_destroy>;
using Input = Handle<rnp_input_t, rnp_input_destroy>;
using Output = Handle<rnp_output_t, rnp_output_destroy>;
using OpVerify = Handle<rnp_op_verify_t, rnp_op_verify_destroy>;
using Key = Handle<rnp_key_handle_t, rnp_key_handle_destroy>;
using Uid = Handle<rnp_uid_handle_t, rnp_uid_handle_destroy>;
using Signature = Handle<rnp_signature_handle_t, rnp_signature_handle_destroy>;
using IdentifierIterator = Handle<rnp_identifier_iterator_t, rnp_identifier_iterator_destroy>;
using OpSign = Handle<rnp_op_sign_t, rnp_op_sign_destroy>;

// A text that librnp allocated (key IDs, fingerprints), released with rnp_buffer_destroy.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { rnp_buffer_destroy(text_); }

    char** out() {
        rnp_buffer_destroy(std::exchange(text_, nullptr));
        return &text_;
    }
    std::string_view view() const {
        return text_ != nullptr ? std::string_view(text_) : std::string_view();
    }

private:
    char* text_ = nullptr;
};

// "<call> failed: <librnp's text>" for a non-zero result, success otherwise.
inline core::Status check(rnp_result_t result, std::string_view call) {
    if (result == RNP_SUCCESS) return {};
    return core::fail("{} failed: {}", call, rnp_result_to_string(result));
}

// A key store of its own, in memory: nothing is read from or written to a home folder.
inline core::Result<Ffi> NewKeyStore() {
    Ffi ffi;
    if (auto ok =
            check(rnp_ffi_create(ffi.out(), RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG), "rnp_ffi_create");
        !ok) {
        return std::unexpected(ok.error());
    }
    return ffi;
}

}  // namespace integrity::rnp
