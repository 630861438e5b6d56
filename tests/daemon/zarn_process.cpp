/*
 * Starts a program with posix_spawn, its standard output and error going to one file, and collects
 * its exit code and peak memory by polling wait4. A failed start leaves pid_ at -1, which makes
 * wait() and the destructor do nothing. Once wait() has reaped the child, code_ holds the result,
 * and neither of them uses the process id again, which the system may have given to another
 * process.
 */
#include "tests/daemon/zarn_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace daemon_test {

ZarnProcess::ZarnProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& outputFile) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must stay unchanged until posix_spawn
    // returns.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

ZarnProcess::~ZarnProcess() {
    if (pid_ > 0 && !code_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

std::optional<int> ZarnProcess::wait(std::chrono::milliseconds timeout) {
    if (code_ || pid_ <= 0) return code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) {
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            peakKiB_ = usage.ru_maxrss;
            return code_;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace daemon_test
