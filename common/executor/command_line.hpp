#pragma once
// The command line of a Windows child process. Windows hands a child one text, which the child's
// C runtime splits into arguments again; these rules make every argument come back unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace executor {

// Appends one argument: as it stands when it holds no blank, tab, line break or quote and is not
// empty; otherwise in quotes, with a quote escaped by a backslash and the backslashes before a
// quote (or before the closing quote) doubled.
void AppendWindowsArgument(std::string& line, std::string_view argument);

// The program (quoted when it holds a blank; a program path cannot hold a quote) followed by
// each argument, separated by blanks.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace executor
