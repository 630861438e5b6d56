/*
 * Builds errors as immutable shared nodes linked through their causes, and answers questions about
 * one by walking from the outermost node inwards. A copy of an Error shares its node, so identity
 * survives both copying and wrapping.
 */
#include "common/core/error.hpp"

#include <cctype>

namespace core {

Error::Error(std::string message, std::error_code code)
    : node_(std::make_shared<const Node>(Node{std::move(message), code, Kind::Plain, nullptr})) {}

Error::Error(Failure failure, std::string message)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), {}, Kind::Plain, nullptr, failure})) {}

std::error_code Error::code() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->node_->code) return e->node_->code;
    }
    return {};
}

Failure Error::failure() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->node_->failure != Failure::None) return e->node_->failure;
    }
    return Failure::None;
}

bool Error::has(Failure failure) const {
    // Looks past outer kinds, unlike failure(): for DownloadingPatch wrapped around FetchingFile
    // this is true for both, while failure() gives DownloadingPatch.
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->node_->failure == failure) return true;
    }
    return false;
}

bool Error::is(const Error& other) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        // Compares node addresses: copies match, two errors built separately from equal text do
        // not.
        if (e->node_ == other.node_) return true;
    }
    return false;
}

Error Error::wrapMessage(std::string message, const Error& cause, Failure failure) {
    // The code stays empty so that code() falls through to the cause.
    return Error(std::make_shared<const Node>(
        Node{std::move(message), {}, Kind::Plain, std::make_shared<const Error>(cause), failure}));
}

const Error& ErrCancelled() {
    // Must be built once only, since is() would not match a second node with the same text.
    static const Error cancelled(std::make_shared<const Error::Node>(
        Error::Node{"cancelled", {}, Error::Kind::Cancelled, nullptr}));
    return cancelled;
}

bool isCancelled(const Error& err) {
    return err.is(ErrCancelled());
}

Error CleanupError(const Error& inner) {
    return Error(
        std::make_shared<const Error::Node>(Error::Node{"cleanup error: " + inner.message(),
                                                        {},
                                                        Error::Kind::Cleanup,
                                                        std::make_shared<const Error>(inner)}));
}

const Error* cleanupInner(const Error& err) {
    // Looks at the outermost error alone, so a cleanup error wrapped again gives nullptr.
    return err.kind() == Error::Kind::Cleanup ? err.cause() : nullptr;
}

Error systemError(std::string_view what, std::error_code code) {
    // Platform messages read in lower case inside a sentence ("open x: no such file or directory").
    std::string text = code.message();
    // std::tolower is undefined for negative values, hence the unsigned char.
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error(fmt::format("{}: {}", what, text), code);
}

}  // namespace core
