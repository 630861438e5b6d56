#pragma once
// The command line of zarn-publish: a verb, its positional arguments and its options.

#include <ostream>
#include <string>
#include <vector>

namespace publisher {

// Runs one command line (without the program name); results and progress go to `out`, the
// error to `err`. Returns the exit code: 0 on success, 1 on failure, 2 on a usage error.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace publisher
