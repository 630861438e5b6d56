#include <cstdio>

#include "common/files/files.hpp"
#include "common/xdelta/xdelta.hpp"

namespace xdelta {

// Only the given place is looked at: neither the program path nor other names are searched, so
// which program decodes the deltas is decided by the option alone.
core::Result<executor::ExecutorFactory> GetExecutorFunc(const std::string& executablePath) {
    std::filesystem::path path = executablePath.empty() ? "." : executablePath;
    if (auto isDir = files::IsDirectory(path); isDir && *isDir) path /= XDELTA_EXECUTABLE;

    if (auto info = files::Stat(path); !info) {
        // A fixed line on zarn's standard output that callers of the program look for.
        std::fputs(fmt::format("Could not find xdelta executable {}\n", path.string()).c_str(),
                   stdout);
        std::fflush(stdout);
        return std::unexpected(info.error());
    }
    auto absolute = files::Absolute(path);
    if (!absolute) return std::unexpected(absolute.error());

    return [program = absolute->string()](
               const std::vector<std::string>& args) -> core::Result<executor::ExecutorPtr> {
        return executor::ExecutorPtr(std::make_unique<executor::Command>(program, args));
    };
}

}  // namespace xdelta
