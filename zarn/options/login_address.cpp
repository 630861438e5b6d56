/*
 * Judges a backend address by its prefix and the loaded Conf alone, contacting nothing.
 */
#include "zarn/options/login_address.hpp"

#include "common/core/text.hpp"
#include "zarn/options/config.hpp"

namespace options {

core::Status CheckLoginAddress(const std::string& backendUrl) {
    constexpr std::string_view PLAIN = "http://";
    const bool plain =
        backendUrl.size() >= PLAIN.size() &&
        core::equalsIgnoringCase(std::string_view(backendUrl).substr(0, PLAIN.size()), PLAIN);
    if (!plain || Conf.AllowInsecureLogin) return {};
    return core::fail(
        "refusing to send the password over plain http to {}: use an https backend, or set "
        "AllowInsecureLogin in the configuration",
        backendUrl);
}

}  // namespace options
