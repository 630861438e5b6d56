#pragma once
// Where a login may send its password. Over plain http the password (its salted hash is as good
// as the password to the backend) and the token that comes back travel readable by anyone on
// the way, so a login goes to an https backend unless the configuration's AllowInsecureLogin
// says otherwise.

#include <string>

#include "common/core/error.hpp"

namespace options {

// Fails for an http:// backend address unless Conf.AllowInsecureLogin is set.
core::Status CheckLoginAddress(const std::string& backendUrl);

}  // namespace options
