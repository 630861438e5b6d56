// Starting and awaiting a child process on POSIX systems with posix_spawn: no shell is involved,
// and every argument reaches the child as it is.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/core/unique_handle.hpp"
#include "common/executor/executor.hpp"

extern char** environ;

namespace executor {

core::Error exitError(int code, std::string message);

namespace {

core::Error errnoError(std::string_view what, int code) {
    return core::systemError(what, std::error_code(code, std::generic_category()));
}

// Owns a posix_spawn_file_actions_t.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Drains the child's output pipes until both are closed.
void drain(core::UniqueFd outFd, core::UniqueFd errFd, std::string* out, std::string* err) {
    std::array<pollfd, 2> fds{pollfd{outFd.get(), POLLIN, 0}, pollfd{errFd.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{out, err};
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        int open = 0;
        for (const auto& p : fds) open += p.fd >= 0 ? 1 : 0;
        if (open == 0) return;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // the owner closes it
            }
        }
    }
}

// posix_spawn cannot give the child a resource limit, so a child with an output cap is started
// with vfork, as posix_spawn itself starts a child: the child shares this process's memory until
// it runs the program, so that starting it copies nothing (a fork copied the page tables and held
// up every other thread meanwhile: a 10% update of 10,000 files took 17 times as long). Between
// vfork and exec the child makes only system calls; it resets every caught signal to its default
// first, so that no handler of ours runs in it, and a failure to run the program comes back
// through `childError`.
core::Result<pid_t> spawnCapped(const std::string& path, char* const* argv, int outFd, int errFd,
                                const std::string& dir, std::uint64_t cap) {
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    volatile int childError = 0;
    const rlimit fileSize{static_cast<rlim_t>(cap), static_cast<rlim_t>(cap)};
    const rlimit noCore{0, 0};
    const pid_t pid = ::vfork();
    if (pid == 0) {
        // A descriptor that already has its number only loses its close-on-exec flag.
        auto place = [](int fd, int to) {
            return fd == to ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, to);
        };
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction action {};
            if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
                action.sa_handler != SIG_DFL) {
                action.sa_handler = SIG_DFL;
                ::sigaction(sig, &action, nullptr);
            }
        }
        // A write past the cap raises SIGXFSZ, which ends the child without a core file.
        struct sigaction fileSizeAction {};
        fileSizeAction.sa_handler = SIG_DFL;
        ::sigaction(SIGXFSZ, &fileSizeAction, nullptr);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0 && place(in, STDIN_FILENO) >= 0 &&
            (outFd < 0 || place(outFd, STDOUT_FILENO) >= 0) &&
            (errFd < 0 || place(errFd, STDERR_FILENO) >= 0) &&
            (dir.empty() || ::chdir(dir.c_str()) == 0) &&
            ::setrlimit(RLIMIT_FSIZE, &fileSize) == 0 && ::setrlimit(RLIMIT_CORE, &noCore) == 0) {
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(path.c_str(), argv, environ);
        }
        childError = errno != 0 ? errno : EINVAL;
        ::_exit(127);
    }
    const int vforkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(errnoError(fmt::format("fork/exec {}", path), vforkError));
    if (childError != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(errnoError(fmt::format("fork/exec {}", path), childError));
    }
    return pid;
}

// The children started and not yet reaped, so that a process that has to end at once can take
// them along. A pid stays listed until its zombie is reaped, so it cannot name another process.
struct Children {
    std::mutex mutex;
    std::set<pid_t> pids;
};

Children& children() {
    static Children* all = new Children;  // outlives the exit handlers
    return *all;
}

void forget(pid_t pid) {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    c.pids.erase(pid);
}

}  // namespace

void KillChildren() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    for (pid_t pid : c.pids) ::kill(pid, SIGKILL);
}

struct Command::Running {
    pid_t pid = -1;
    std::string out;
    std::string err;
    std::thread reader;
};

Command::Command(std::string path, std::vector<std::string> args)
    : Path(std::move(path)), Args(std::move(args)) {}

Command::~Command() {
    if (running_) (void)Wait();
}

Status Command::Run() {
    if (auto started = Start(); !started) return started;
    return Wait();
}

Status Command::Start() {
    if (running_) return core::fail("{}: already started", Path);

    auto running = std::make_unique<Running>();
    std::array<int, 2> outPipe{-1, -1};
    std::array<int, 2> errPipe{-1, -1};
    if (Stdout != nullptr && ::pipe2(outPipe.data(), O_CLOEXEC) != 0) {
        return std::unexpected(errnoError("pipe", errno));
    }
    core::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (Stderr != nullptr && ::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
        return std::unexpected(errnoError("pipe", errno));
    }
    core::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outWrite.get() >= 0)
        posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), STDOUT_FILENO);
    if (errWrite.get() >= 0)
        posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), STDERR_FILENO);
    if (!Dir.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), Dir.c_str());

    std::vector<char*> argv;
    argv.reserve(Args.size() + 2);
    argv.push_back(Path.data());
    for (auto& arg : Args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    CapExceeded = false;
    if (Cap) {
        auto pid = spawnCapped(Path, argv.data(), outWrite.get(), errWrite.get(), Dir, Cap->bytes);
        if (!pid) return std::unexpected(pid.error());
        running->pid = *pid;
    } else {
        const int rc = ::posix_spawn(&running->pid, Path.c_str(), actions.get(), nullptr,
                                     argv.data(), environ);
        if (rc != 0) return std::unexpected(errnoError(fmt::format("fork/exec {}", Path), rc));
    }
    {
        Children& c = children();
        std::lock_guard lock(c.mutex);
        c.pids.insert(running->pid);
    }

    // The child holds its own copies of the write ends; closing ours lets the reader see the end.
    outWrite.reset();
    errWrite.reset();
    running->reader =
        std::thread(drain, std::move(outRead), std::move(errRead), &running->out, &running->err);
    running_ = std::move(running);
    return {};
}

Status Command::Wait() {
    if (!running_) return core::fail("{}: not started", Path);
    auto running = std::move(running_);
    running->reader.join();
    if (Stdout != nullptr) Stdout->append(running->out);
    if (Stderr != nullptr) Stderr->append(running->err);

    // Wait for the end without reaping, unlist the child, then reap it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(running->pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) break;
    }
    forget(running->pid);
    int status = 0;
    while (::waitpid(running->pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errnoError(fmt::format("wait {}", Path), errno));
    }
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) return {};
        return std::unexpected(exitError(code, fmt::format("exit status {}", code)));
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGXFSZ && Cap) CapExceeded = true;
        const char* name = ::strsignal(sig);
        return std::unexpected(
            exitError(-1, fmt::format("signal: {}", name != nullptr ? name : "unknown")));
    }
    return std::unexpected(exitError(-1, "child ended abnormally"));
}

}  // namespace executor
