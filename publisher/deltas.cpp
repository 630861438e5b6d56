#include "publisher/deltas.hpp"

#include <cstdlib>
#include <string_view>

#include "common/executor/executor.hpp"
#include "common/files/files.hpp"
#include "publisher/parallel.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char PATH_LIST_SEPARATOR = ';';
constexpr std::string_view DIRECTORY_SEPARATORS = "/\\";
// Programs are found by their name with ".exe" as well, as the command prompt does.
const std::vector<std::string> PROGRAM_SUFFIXES{"", ".exe"};
#else
constexpr char PATH_LIST_SEPARATOR = ':';
constexpr std::string_view DIRECTORY_SEPARATORS = "/";
const std::vector<std::string> PROGRAM_SUFFIXES{""};
#endif

}  // namespace

core::Result<fs::path> FindProgram(const std::string& name) {
    if (name.find_first_of(DIRECTORY_SEPARATORS) != std::string::npos) {
        if (auto info = files::Stat(name); !info) return std::unexpected(info.error());
        return files::Absolute(name);
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        auto end = dirs.find(PATH_LIST_SEPARATOR);
        std::string_view dir = dirs.substr(0, end);
        for (const auto& suffix : PROGRAM_SUFFIXES) {
            fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / (name + suffix);
            if (auto info = files::Stat(candidate); info && info->isRegular()) {
                return files::Absolute(candidate);
            }
        }
        if (end == std::string_view::npos) break;
        dirs.remove_prefix(end + 1);
    }
    return core::fail("{} not found on PATH", name);
}

core::Status MakeDeltas(const std::vector<DeltaJob>& jobs, const fs::path& xdelta,
                        unsigned workers) {
    return forEachParallel(jobs.size(), workers, [&](std::size_t i) -> core::Status {
        const auto& job = jobs[i];
        // Plain VCDIFF without secondary compression: every xdelta3 decodes it, also one built
        // without LZMA (as the Windows one is).
        std::vector<std::string> args{"-e", "-f", "-S", "none"};
        if (!job.source.empty()) args.insert(args.end(), {"-s", job.source.string()});
        args.push_back(job.target.string());
        args.push_back(job.output.string());
        executor::Command command(xdelta.string(), args);
        std::string out;
        std::string err;
        command.Stdout = &out;
        command.Stderr = &err;
        if (auto ran = command.Run(); !ran) {
            return core::fail("making the delta of {}: {}{}", job.target.string(),
                              ran.error().message(), err.empty() ? "" : ": " + err);
        }
        return {};
    });
}

}  // namespace publisher
