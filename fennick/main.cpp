// The bootstrapper: finds the launcher installations beside itself, starts the newest one of
// the branch the user follows with its own arguments, removes installations no longer needed,
// and tells the user in an error box when no launcher can be started.

#include <string>
#include <vector>

#include "fennick/cfg/cfg.hpp"
#include "fennick/dialogs/dialogs.hpp"
#include "fennick/fsutils/fsutils.hpp"
#include "fennick/launcher/discovery.hpp"
#include "fennick/launcher/start.hpp"
#include "fennick/log/log.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

namespace {

// The launcher module sets up its logger while the program loads. The "main" logger set up in
// main() replaces that output and with it the launcher's level, so the launcher logs at every
// level while "main" keeps INFO (DEBUG when debugging).
const orvane_log::Logger& launcherLogger = fennick::log::CreateLogger("launcher");

// The program's own arguments without its name, as UTF-8 text.
std::vector<std::string> programArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return arguments;
    for (int i = 1; i < count; ++i) {
        int length = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), length, nullptr, nullptr);
        arguments.push_back(std::move(text));
    }
    LocalFree(wide);
#else
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
#endif
    return arguments;
}

int noLauncherFound(const orvane_log::Logger& logger) {
    fennick::dialogs::ShowErrorDialog(
        fennick::cfg::NoLauncherMessage(fennick::cfg::GetLogFilePath()));
    logger.critical("No instance of launcher found");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    namespace launcher = fennick::launcher;
    (void)launcherLogger;
    const orvane_log::Logger& logger = fennick::log::CreateLogger("main");
    logger.info("Bootstrapper version: {}", fennick::cfg::Version);

    core::Result<std::filesystem::path> dir = fennick::fsutils::Current();
    if (!dir) {
        fennick::dialogs::ShowErrorDialog("Launcher not found!");
        logger.critical("{}", dir.error());
        return 1;
    }

    logger.info("Reading launcher versions in {}", dir->string());
    std::vector<launcher::Details> all = launcher::GetAll(*dir);
    logger.info("Found {} launcher version(s) in total", all.size());
    if (all.empty()) {
        logger.error("No launcher installation found");
        return noLauncherFound(logger);
    }

    std::string branch = launcher::GetBranch();
    logger.info("Found `{}` branch", branch);

    launcher::Grouping sorted = launcher::SortGroupedDetails(launcher::GroupByBranchName(all));
    std::optional<launcher::Details> latest = launcher::GetLatestVersion(sorted, branch);
    if (!latest) {
        logger.error("Couldn't get latest launcher version: {}",
                     "no installation of the branch nor of the default branch");
        return noLauncherFound(logger);
    }
    logger.info("Latest version is `{}` from branch `{}`", latest->Version, latest->BranchName);

    if (core::Status started = launcher::Start(*latest, programArguments(argc, argv)); !started) {
        fennick::dialogs::ShowErrorDialog("Couldn't start launcher!");
        logger.critical("{}", started.error());
        return 1;
    }

    std::vector<launcher::Details> old = launcher::GetVersionsToClean(sorted, *latest);
    if (!old.empty()) logger.debug("Will clean up {} old versions", old.size());
    std::vector<core::Error> errors = launcher::Clean(old);
    if (errors.empty()) return 0;
    std::string text;
    for (const core::Error& error : errors) {
        text += error.message();
        text += ";";
    }
    logger.critical("Error(s) ocurred while Cleaning: {}", text);
    return 1;
}
