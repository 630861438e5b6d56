#include "common/executor/command_line.hpp"

namespace executor {

void AppendWindowsArgument(std::string& line, std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        line += argument;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count literally unless a quote follows: then each is doubled, and one
        // more escapes the quote itself.
        if (c == '"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

// The program name is split by simpler rules (up to the next quote, no escapes), so it is only
// quoted, never escaped.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line;
    if (program.find_first_of(" \t") != std::string_view::npos || program.empty()) {
        line += '"';
        line += program;
        line += '"';
    } else {
        line += program;
    }
    for (const std::string& argument : args) {
        line += ' ';
        AppendWindowsArgument(line, argument);
    }
    return line;
}

}  // namespace executor
