// The zarn console program.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "zarn/zarn.console/dispatch.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    console::Operations operations = console::unavailableOperations();

    std::shared_ptr<orvane_log::RotatingFile> logFile;
    const int code = console::Main(args, operations, std::cout, std::cerr, &logFile);

    // The progress printers are never waited for and may still be running. Ending without static
    // destructors keeps them from touching the logger while it is torn down; every log line and
    // the version output are already flushed, and the log file's clean-up of old files is
    // finished first.
    if (logFile) logFile->waitForCleanup();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
