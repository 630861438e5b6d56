// zarn-publish: makes and maintains a signed repository that zarn installs from.

#include <cstdio>
#include <iostream>

#include "common/terminal/status_line.hpp"
#include "common/terminal/terminal.hpp"
#include "orvane-log/log.hpp"
#include "publisher/cli.hpp"
#include "publisher/library_lines.hpp"

int main(int argc, char** argv) {
    // Only the verb's own lines (and those of the programs it runs) reach standard error.
    const auto filter = publisher::LibraryLineFilter::Install();
    // On a terminal the progress lines (and any log line) go above a status line that counts
    // the long steps; to a file or a pipe they are written as plain lines.
    std::shared_ptr<terminal::StatusLineOutput> status;
    if (terminal::StdoutIsTerminal()) {
        status = std::make_shared<terminal::StatusLineOutput>(stdout, terminal::TerminalColumns);
        orvane_log::setOutput(status);
    }
    const int code = publisher::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc),
                                               std::cout, std::cerr, status);
    std::cout.flush();
    return code;
}
