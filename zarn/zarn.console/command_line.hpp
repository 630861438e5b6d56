#pragma once
// The command line of zarn: the flag tables of the global options and of every verb, bound to
// the fields of one ZarnOptions record.

#include <span>
#include <string>
#include <string_view>

#include "zarn/options/options.hpp"
#include "zarn/zarn.console/flags.hpp"

namespace console {

// Builds the tables for `options`; the record must outlive the returned value. The initial
// values shown in the help are the record's values at this moment.
CommandLine zarnCommandLine(options::ZarnOptions& options);

// The help text of zarn under the given program name.
std::string zarnHelp(std::string_view programName);

}  // namespace console
