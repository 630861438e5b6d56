#pragma once
// The codes of the daemon's "error" messages. Besides the codes the handlers choose, the code of
// a failed operation is derived from its message text, which callers have wrapped in prefixes.

#include <string>
#include <string_view>

namespace zarn_daemon {

// The code for a failure text: the first rule whose substring (case-sensitive) the text contains,
// else "internal-error".
std::string ParseError(std::string_view rawErrorMsg);

}  // namespace zarn_daemon
