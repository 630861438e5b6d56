#include <cstdio>
#include <mutex>

#include "common/core/try.hpp"
#include "common/executor/program_lookup.hpp"
#include "common/files/files.hpp"
#include "common/xdelta/xdelta.hpp"

namespace xdelta {

namespace {

executor::ExecutorFactory factoryOf(std::string program) {
    return [program = std::move(program)](
               const std::vector<std::string>& args) -> core::Result<executor::ExecutorPtr> {
        return executor::ExecutorPtr(std::make_unique<executor::Command>(program, args));
    };
}

}  // namespace

// A path given by the option is the only place looked at. Without one, the folder that holds
// zarn comes first and then the folders of PATH; never the current folder, where another account
// may have planted a program of that name.
core::Result<executor::ExecutorFactory> GetExecutorFunc(const std::string& executablePath) {
    if (executablePath.empty()) {
        auto own = executor::OwnFolder();
        auto found =
            executor::FindInstalledProgram(XDELTA_EXECUTABLE, own ? *own : std::filesystem::path());
        if (found) return factoryOf(found->string());
        // A fixed line on zarn's standard output that callers of the program look for.
        std::fputs(fmt::format("Could not find xdelta executable {}\n", XDELTA_EXECUTABLE).c_str(),
                   stdout);
        std::fflush(stdout);
        return std::unexpected(found.error());
    }
    std::filesystem::path path = executablePath;
    if (auto isDir = files::IsDirectory(path); isDir && *isDir) path /= XDELTA_EXECUTABLE;

    auto info = files::Stat(path);
    if (!info) {
        std::fputs(fmt::format("Could not find xdelta executable {}\n", path.string()).c_str(),
                   stdout);
        std::fflush(stdout);
        return std::unexpected(info.error());
    }
    auto absolute = files::Absolute(path);
    if (!absolute) return std::unexpected(absolute.error());
    TRY(executor::CheckNotWritableByOthers(*absolute));
    return factoryOf(absolute->string());
}

executor::ExecutorFactory FindWhenNeeded(const std::string& executablePath) {
    struct Found {
        std::once_flag once;
        core::Result<executor::ExecutorFactory> factory = core::fail("not looked for yet");
    };
    auto found = std::make_shared<Found>();
    return [found, executablePath](
               const std::vector<std::string>& args) -> core::Result<executor::ExecutorPtr> {
        std::call_once(found->once, [&] {
            found->factory = GetExecutorFunc(executablePath);
            if (!found->factory) {
                found->factory = core::wrapped("Could not find xdelta: {}", found->factory.error());
            }
        });
        if (!found->factory) return std::unexpected(found->factory.error());
        return (*found->factory)(args);
    };
}

}  // namespace xdelta
