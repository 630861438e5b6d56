/*
 * Puts copies of one program into test folders, each beside a .steps file that tells it what to
 * do. standInFiles() returns records for a repository description, while placeStandIn() writes to
 * disk at once; both draw on the same cached program bytes.
 */
#include "tests/repo_builder/stand_in.hpp"

#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace repo_builder {

namespace fs = std::filesystem;

namespace {

const std::string& programBytes() {
    // Read on first use and kept for the whole test run. If the lambda throws, the static stays
    // uninitialised and the next call tries again.
    static const std::string bytes = [] {
        std::string read = testing_support::readFile(STAND_IN_PROGRAM);
        if (read.empty()) throw std::runtime_error("the stand-in program is missing");
        return read;
    }();
    return bytes;
}

}  // namespace

std::string programName(const std::string& stem) {
#ifdef _WIN32
    return stem + ".exe";
#else
    return stem;
#endif
}

std::string step(std::initializer_list<std::string> fields) {
    std::string line;
    for (const auto& f : fields) line += (line.empty() ? "" : "\t") + f;
    return line + "\n";
}

std::vector<FileSpec> standInFiles(const std::string& stem, const std::string& steps) {
    return {{.path = programName(stem), .content = programBytes(), .executable = true},
            {.path = stem + ".steps", .content = steps}};
}

fs::path placeStandIn(const fs::path& folder, const std::string& stem, const std::string& steps) {
    const fs::path program = folder / programName(stem);
    testing_support::writeFile(program, programBytes());
    // A freshly written file has no x bit on POSIX, so it could not be started without this.
    fs::permissions(program, fs::perms::owner_all);
    testing_support::writeFile(folder / (stem + ".steps"), steps);
    return program;
}

}  // namespace repo_builder
