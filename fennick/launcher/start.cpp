/*
 * Launches the chosen installation's executable as a process independent of the bootstrapper.
 * Start builds the path, checks that something is there and hands over to spawnDetached, which has
 * one implementation for Windows and one for POSIX systems. Both report a failed launch as a
 * status, and neither keeps hold of the child after a successful one.
 */
#include "fennick/launcher/start.hpp"

#include <cerrno>
#include <system_error>

#include "fennick/cfg/cfg.hpp"
#include "fennick/fsutils/fsutils.hpp"
#include "orvane-log/log.hpp"

#ifdef _WIN32
#include <windows.h>

#include "common/core/windows.hpp"
#include "common/executor/command_line.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace fennick::launcher {
namespace {

#ifdef _WIN32

// The executable is passed separately from the command line, so Windows does not have to work out
// the program from the line's text. CreateProcessW may write to the line, which is why it gets a
// mutable buffer.
core::Status spawnDetached(const fs::path& exe, std::span<const std::string> arguments) {
    std::wstring line = core::Widen(executor::WindowsCommandLine(
        exe.string(), std::vector<std::string>(arguments.begin(), arguments.end())));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                        &process)) {
        return core::fail(core::Win32Error("starting " + exe.string(), GetLastError()));
    }
    // Closing the handles does not end the process; it only releases the bootstrapper's references
    // to it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

#else

// Owners of the spawn attribute and file action records.
struct SpawnAttributes {
    posix_spawnattr_t value;
    SpawnAttributes() { posix_spawnattr_init(&value); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
    // A copy would destroy the same record twice.
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Like SpawnAttributes, releases its record on every return path of spawnDetached.
struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// The child gets a session of its own (so it outlives the bootstrapper and its terminal), a
// clean signal mask, /dev/null for its standard streams, and none of the bootstrapper's other
// descriptors (the log file among them).
core::Status spawnDetached(const fs::path& exe, std::span<const std::string> arguments) {
    std::string program = exe.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    // argv holds bare pointers into `program` and `copies`, so both must stay unchanged until
    // posix_spawn returns. All copies are made before the first pointer is taken, since a growing
    // vector would move the strings.
    std::vector<std::string> copies(arguments.begin(), arguments.end());
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes.value, &none);
    // The empty mask set above takes effect only with POSIX_SPAWN_SETSIGMASK.
    posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

    // The actions run in the child in the order added. Descriptors 0 to 2 are pointed at
    // /dev/null, then everything from 3 upwards is closed.
    FileActions actions;
    posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

    pid_t pid = 0;
    int rc =
        posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        return core::fail(
            core::systemError("starting " + program, std::error_code(rc, std::generic_category())));
    }
    return {};
}

#endif

}  // namespace

core::Status Start(const Details& installation, std::span<const std::string> arguments) {
    const orvane_log::Logger& logger = orvane_log::get("launcher");
    fs::path exe = installation.Path / cfg::LauncherExecutable;
    // Gives a missing executable a clear message of its own. A path that cannot be inspected
    // passes this check, and the launch then decides.
    if (!fsutils::Exists(exe))
        return core::fail("Executable file not found under {}", exe.string());
    logger.info("Launching {}", exe.string());
    core::Status started = spawnDetached(exe, arguments);
    // Only a failed launch is logged here; a missing executable is reported through the returned
    // status alone.
    if (!started) logger.error("Couldn't start the launcher:\n{}", started.error());
    return started;
}

}  // namespace fennick::launcher
