#include <mutex>

#include "common/files/files.hpp"
#include "common/xdelta/xdelta.hpp"
#include "orvane-log/log.hpp"

namespace xdelta {

namespace {

executor::ExecutorFactory factoryOf(std::string program) {
    return [program = std::move(program)](
               const std::vector<std::string>& args) -> core::Result<executor::ExecutorPtr> {
        return executor::ExecutorPtr(std::make_unique<executor::Command>(program, args));
    };
}

}  // namespace

// A path given by the option is the only place looked at. Without one, the current directory
// comes first and then the folders of PATH, as a shell would find the program.
core::Result<executor::ExecutorFactory> GetExecutorFunc(const std::string& executablePath) {
    std::filesystem::path path = executablePath.empty() ? "." : executablePath;
    if (auto isDir = files::IsDirectory(path); isDir && *isDir) path /= XDELTA_EXECUTABLE;

    auto info = files::Stat(path);
    if (!info && executablePath.empty()) {
        if (auto found = files::FindProgram(XDELTA_EXECUTABLE)) return factoryOf(found->string());
    }
    if (!info) {
        // Logged, not printed: the console shows the log, and the daemon's standard output is no
        // place for a library's text.
        orvane_log::get("xdelta").error("Could not find xdelta executable {}", path.string());
        if (!executablePath.empty()) return std::unexpected(info.error());
        auto searched = files::FindProgram(XDELTA_EXECUTABLE);
        return core::fail("{} is neither in the current folder ({}) nor on PATH: {}",
                          XDELTA_EXECUTABLE, info.error().message(), searched.error().message());
    }
    auto absolute = files::Absolute(path);
    if (!absolute) return std::unexpected(absolute.error());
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
