#pragma once
// Fixed names and settings of the bootstrapper: the layout it reads in each installation, its own
// version, the debugging switch and the place of its log file.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace fennick::cfg {

// The metadata folder that the installer writes into every installation.
inline constexpr std::string_view ZarnDir = ".zarn";
// The application names under which the launcher may be installed, in the order they are tried.
inline constexpr std::array<std::string_view, 2> ZarnLauncherAppNames = {"launcher-v2_1",
                                                                         "launcher-v2"};
// The file inside an application folder that records the installed version.
inline constexpr std::string_view ZarnVersionMetadataFile = "version";

// The file, beside the bootstrapper, that names the branch the user follows.
inline constexpr std::string_view BranchFileName = "beta_branch";

// The launcher executable inside an installation directory.
#ifdef _WIN32
inline constexpr std::string_view LauncherExecutable = "Orvane Launcher.exe";
#else
inline constexpr std::string_view LauncherExecutable = "Orvane Launcher";
#endif

// The bootstrapper's version string (a build setting).
extern const std::string_view Version;
// The support web site named at the end of the no-launcher message (a build setting).
extern const std::string_view SupportAddress;

// The title of every error box the bootstrapper shows.
inline constexpr std::string_view ErrorDialogTitle = "Bootstrapper Error";

// True when BOOTSTRAPPER_DEBUG holds one of the true spellings "1", "t", "T", "TRUE", "true"
// or "True"; unset, empty and anything else mean false.
bool IsDebugging();
bool isDebuggingValue(std::optional<std::string_view> value);

// LOCALAPPDATA joined with "Orvane Interactive/launcher-v2/logs/launcher-bootstrapper.log".
// An unset or empty LOCALAPPDATA leaves the path relative to the working directory.
std::string GetLogFilePath();
std::string logFilePathFor(std::optional<std::string_view> localAppData);

// The text of the box shown when no launcher can be found; it names the log file.
std::string NoLauncherMessage(std::string_view logFilePath);

}  // namespace fennick::cfg
