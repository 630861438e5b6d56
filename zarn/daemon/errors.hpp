#pragma once
// The codes of the daemon's "error" messages. Besides the codes the handlers choose, the code of
// a failed operation comes from the failure kinds its error carries (set where each failure
// starts) and, for the failures the system reports, from its message text, which callers have
// wrapped in prefixes.

#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace zarn_daemon {

// The code for a failure text: the first rule whose substring (case-sensitive) the text contains,
// else "internal-error".
std::string ParseError(std::string_view rawErrorMsg);

// The code for a failed operation. The rules are taken in the same order: a rule of a failure we
// write ourselves matches when the error or one it wraps carries that failure kind, a rule of a
// system failure when the text contains its substring. An error that carries no failure kind at
// all (a text that reached us from elsewhere) is judged by its text alone, as ParseError does.
std::string ClassifyError(const core::Error& err);

}  // namespace zarn_daemon
