#include <cstdlib>
#include <string>

#include "dialog/dialog.hpp"

#ifdef _WIN32
#include <windows.h>

#include "common/core/windows.hpp"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
extern char** environ;
#endif

namespace dialog {
namespace {

#ifdef _WIN32

// MessageBoxW answers with the button that closed the box (IDOK, a positive value). When it
// cannot show the box at all (no desktop, as in a service session or under Wine without a
// display) it answers 0, and Wine -1; the text then goes to standard error as on Linux.
class MessageBoxPresenter : public Presenter {
public:
    void show(std::string_view title, std::string_view message) override {
        if (MessageBoxW(nullptr, core::Widen(message).c_str(), core::Widen(title).c_str(),
                        MB_OK | MB_ICONERROR) > 0) {
            return;
        }
        standardErrorPresenter()->show(title, message);
    }
};

#else

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// The exit statuses with which zenity reports that its box was shown and then closed (OK,
// closed by the window manager or Escape, timed out).
bool boxWasShown(int status, const std::string& diagnostics) {
    if (!WIFEXITED(status)) return false;
    int code = WEXITSTATUS(status);
    if (code == 0 || code == 5) return true;
    // zenity also ends with 1 when it cannot reach the display; it says so on standard error.
    return code == 1 && diagnostics.find("cannot open display") == std::string::npos;
}

// Runs zenity (found on PATH, started without a shell) and waits for the user to close its
// window. Markup is off, so the message is shown exactly as given. Returns false when no box
// could be shown, so that the caller can fall back to standard error.
bool runZenity(std::string_view title, std::string_view message) {
    std::string program = "zenity";
    std::string error = "--error";
    std::string titleFlag = "--title";
    std::string titleText(title);
    std::string textFlag = "--text";
    std::string text(message);
    std::string noMarkup = "--no-markup";
    char* argv[] = {program.data(),  error.data(), titleFlag.data(), titleText.data(),
                    textFlag.data(), text.data(),  noMarkup.data(),  nullptr};

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return false;
    }
    std::string diagnostics;
    char buffer[512];
    for (;;) {
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            diagnostics.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return boxWasShown(status, diagnostics);
}

class LinuxPresenter : public Presenter {
public:
    void show(std::string_view title, std::string_view message) override {
        if (hasDisplay() && runZenity(title, message)) return;
        standardErrorPresenter()->show(title, message);
    }
};

#endif

}  // namespace

std::shared_ptr<Presenter> platformPresenter() {
#ifdef _WIN32
    return std::make_shared<MessageBoxPresenter>();
#else
    return std::make_shared<LinuxPresenter>();
#endif
}

}  // namespace dialog
