// ZarnProcess on POSIX systems: posix_spawn, SIGKILL, wait4.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <thread>

#include "tests/daemon/zarn_process.hpp"

extern char** environ;

namespace daemon_test {

struct ZarnProcess::Native {
    // Stays -1 until a start succeeds; started() takes only values above zero as a running or
    // ended child.
    pid_t pid = -1;
};

ZarnProcess::ZarnProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& outputFile, const std::string& errorFile)
    : native_(std::make_unique<Native>()) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    // argv borrows the strings' own buffers, so `all` must not change or go away before
    // posix_spawn has returned.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), flags, 0644);
    if (errorFile.empty()) {
        // File actions run in the order they were added, so descriptor 1 is already the file here.
        // Sharing one open file keeps one write position; opening the file twice would let the two
        // streams overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), flags, 0644);
    }
    if (posix_spawn(&native_->pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        // After a failed spawn the content of pid is unspecified, so it is set back for started().
        native_->pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

ZarnProcess::~ZarnProcess() {
    // With code_ set the child was reaped and its id may belong to another process, which must not
    // be killed.
    if (started() && !code_) {
        ::kill(native_->pid, SIGKILL);
        // Reaps the killed child, so that no zombie stays behind.
        wait(std::chrono::seconds(10));
    }
}

bool ZarnProcess::started() const {
    return native_->pid > 0;
}

std::optional<int> ZarnProcess::wait(std::chrono::milliseconds timeout) {
    if (code_ || !started()) return code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        rusage usage{};
        // Returns 0 while the child runs. The deadline is tested after this call, so even a
        // timeout of zero looks once.
        const pid_t done = ::wait4(native_->pid, &status, WNOHANG, &usage);
        if (done == native_->pid) {
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            peakKiB_ = usage.ru_maxrss;
            return code_;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void adoptOrphans(bool adopt) {
    // Orphans become this process's children, so that their end can be observed (and reaped)
    // here rather than by a process 1 that may never reap them.
    prctl(PR_SET_CHILD_SUBREAPER, adopt ? 1 : 0);
}

bool processEnded(long pid, std::chrono::milliseconds timeout) {
    const auto process = static_cast<pid_t>(pid);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t reaped = ::waitpid(process, nullptr, WNOHANG);
        // waitpid only works for a child, including an adopted one. For others it fails, and
        // signal 0, which is not delivered, tells whether the id still exists.
        if (reaped == process || (reaped < 0 && ::kill(process, 0) != 0)) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(process, SIGKILL);
    return false;
}

}  // namespace daemon_test
