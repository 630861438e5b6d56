/*
 * Runs shell commands for tests and splits their output into lines.
 */
#include "tests/support/shell.hpp"

#include <cstdio>
#include <cstdlib>

namespace testing_support {

#ifndef _WIN32
int sh(const std::string& command) {
    return std::system(command.c_str());
}

std::string output(const std::string& command) {
    std::string text;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        // Appending by count keeps zero bytes, and a read of 0 ends the loop.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}
#endif

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\n\nb\n" gives "a", "" and "b": empty lines stay, but a final line break adds none.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    // For a line of blanks the search returns npos, and npos + 1 wraps to 0, so the whole line is
    // erased.
    for (auto& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

}  // namespace testing_support
