#pragma once
// The command line of zarn-publish: a verb, its positional arguments and its options.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace terminal {
class StatusLineOutput;
}

namespace publisher {

// Runs one command line (without the program name); results and progress go to `out`, the
// error to `err`. With `status` (standard output is a terminal), the progress lines go through
// it and long steps show their counts on its status line. Returns the exit code: 0 on success,
// 1 on failure, 2 on a usage error.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const std::shared_ptr<terminal::StatusLineOutput>& status = nullptr);

}  // namespace publisher
