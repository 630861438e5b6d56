#pragma once
// The xdelta3 program a daemon command may have zarn run. Commands come over a socket, and a
// program they name runs with zarn's rights, so a command may only name the program that the
// configuration file allows (its XDeltaPath); one that names nothing gets that program, or the
// usual lookup beside zarn and on PATH when the configuration names none.

#include <optional>
#include <string>

#include "common/core/error.hpp"

namespace zarn_daemon {

// The path to hand to the patch operation for `fromCommand`, or an error when the command names
// a program other than `configured`. A folder names the xdelta3 program inside it.
core::Result<std::string> AllowedXDeltaPath(const std::string& fromCommand,
                                            const std::optional<std::string>& configured);

}  // namespace zarn_daemon
