#pragma once
// Binary deltas in VCDIFF form, made by the external xdelta3 program, several at once.

#include <filesystem>
#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace publisher {

struct DeltaJob {
    std::filesystem::path source;  // empty: a delta against nothing (a compressed whole file)
    std::filesystem::path target;
    std::filesystem::path output;
};

// Finds a program by name on PATH (a name with a directory separator is taken as it is); on
// Windows the name with ".exe" is found as well.
core::Result<std::filesystem::path> FindProgram(const std::string& name);

// Runs "xdelta3 -e -f -S none [-s source] target output" for every job, on up to `workers` threads.
// A failing run is reported with the program's own error output.
core::Status MakeDeltas(const std::vector<DeltaJob>& jobs, const std::filesystem::path& xdelta,
                        unsigned workers);

}  // namespace publisher
