#pragma once
// Errors are values. An Error carries the message text that callers and peers rely on, an
// optional platform error code, an optional failure kind, and the error it wraps, so that a caller
// can add context ("downloading patch: ...") without losing what the error was underneath.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace core {

// The kinds of failure that a front end names to its peer (the daemon's error codes), set where
// the failure starts so that nobody has to recognise it by its wording. Most errors carry none.
enum class Failure {
    None,
    AlreadyAtVersion,            // the installation already has the requested version
    MetadataExpired,             // the signed repository document is past its expiry
    DownloadingMetadata,         // the repository metadata could not be downloaded or checked
    DownloadingPatch,            // the patch archive could not be downloaded
    DownloadingFilePermissions,  // the complete manifest of a version could not be downloaded
    FetchingFile,                // a file of the repository could not be fetched
    Deleting,                    // a file or folder of the installation could not be deleted
    RepositoryInaccessible,      // the account backend refused access to the repository
    NoRoom,                      // a run was refused before it began: the disk has too little room
};

class Error {
public:
    enum class Kind { Plain, Cancelled, Cleanup };

    explicit Error(std::string message, std::error_code code = {});
    Error(Failure failure, std::string message);

    const std::string& message() const { return node_->message; }
    Kind kind() const { return node_->kind; }

    // The error this one wraps, or nullptr.
    const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

    // The first platform error code along the wrap chain (empty when none).
    std::error_code code() const;

    // The failure kind of the outermost error along the wrap chain that has one (None when none).
    Failure failure() const;
    // True when this error or any error it wraps has the failure kind.
    bool has(Failure failure) const;

    // True when this error, or any error it wraps, is the very same value as `other`
    // (identity, never text).
    bool is(const Error& other) const;

    // Wraps an error under a new message made from a checked fmt format and its arguments, the
    // last of which is the wrapped error (it formats as its message):
    // `Error::wrap("reading {}: {}", path, err)`.
    template <class... Args>
    static Error wrap(fmt::format_string<Args...> format, Args&&... args);
    // The same, with the failure kind of the new, outer error.
    template <class... Args>
    static Error wrap(Failure failure, fmt::format_string<Args...> format, Args&&... args);

private:
    static Error wrapMessage(std::string message, const Error& cause,
                             Failure failure = Failure::None);

    friend const Error& ErrCancelled();
    friend Error CleanupError(const Error& inner);

    struct Node {
        std::string message;
        std::error_code code;
        Kind kind = Kind::Plain;
        std::shared_ptr<const Error> cause;
        Failure failure = Failure::None;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

    std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Builds an error from a fmt format: `return fail("%s exists", path)` style, in fmt syntax.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
Error errorf(Failure failure, fmt::format_string<Args...> format, Args&&... args) {
    return Error(failure, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(errorf(format, std::forward<Args>(args)...));
}

template <class... Args>
std::unexpected<Error> fail(Failure failure, fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(errorf(failure, format, std::forward<Args>(args)...));
}

inline std::unexpected<Error> fail(Error err) {
    return std::unexpected(std::move(err));
}

// Error::wrap as an unexpected value: `return wrapped("reading {}: {}", path, err)`.
template <class... Args>
std::unexpected<Error> wrapped(fmt::format_string<Args...> format, Args&&... args);
template <class... Args>
std::unexpected<Error> wrapped(Failure failure, fmt::format_string<Args...> format, Args&&... args);

// The one process-wide cancellation error; its text is "cancelled". Code that stops because its
// cancellation token fired returns this very value, never wrapped.
const Error& ErrCancelled();
bool isCancelled(const Error& err);

// "cleanup error: <inner>": something could not be cleaned up after a run stopped.
Error CleanupError(const Error& inner);
// The inner error of a cleanup error, or nullptr for any other error.
const Error* cleanupInner(const Error& err);

// An error from a platform error code: "<what>: <system message>".
Error systemError(std::string_view what, std::error_code code);

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
    auto format(const core::Error& err, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(err.message(), ctx);
    }
};

template <class... Args>
core::Error core::Error::wrap(fmt::format_string<Args...> format, Args&&... args) {
    return wrap(Failure::None, format, std::forward<Args>(args)...);
}

template <class... Args>
core::Error core::Error::wrap(Failure failure, fmt::format_string<Args...> format, Args&&... args) {
    static_assert(sizeof...(Args) > 0, "the last argument is the wrapped error");
    const auto& cause = std::get<sizeof...(Args) - 1>(std::forward_as_tuple(args...));
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(cause)>, core::Error>,
                  "the last argument is the wrapped error");
    return wrapMessage(fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...)),
                       cause, failure);
}

template <class... Args>
std::unexpected<core::Error> core::wrapped(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error::wrap(format, std::forward<Args>(args)...));
}

template <class... Args>
std::unexpected<core::Error> core::wrapped(Failure failure, fmt::format_string<Args...> format,
                                           Args&&... args) {
    return std::unexpected(Error::wrap(failure, format, std::forward<Args>(args)...));
}
