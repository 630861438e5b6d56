#pragma once
// The password of a login from the command line. A password written on the command line can be
// read by every account of the machine (the process list shows the arguments), so it can also be
// given on standard input ("-P -") or in a file (--password-file) that only its owner may read.

#include <istream>

#include "common/core/error.hpp"
#include "zarn/options/options.hpp"

namespace console {

// The largest password file read.
inline constexpr std::uint64_t MAX_PASSWORD_FILE_BYTES = 64 * 1024;

// The password the options give: the first line of --password-file, one line of `input` for
// "-P -", else -P's own text (with a WARNING that other accounts can read it). The line end
// ("\n" or "\r\n") is not part of the password. Giving both -P and --password-file is an error.
core::Result<std::string> ReadPassword(const options::ZarnOptions& o, std::istream& input);

}  // namespace console
