#pragma once
// The real zarn program as a child process, for tests and benchmarks that drive its daemon: it
// is started with its standard output and error in files, and killed when still running at the
// end.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace daemon_test {

class ZarnProcess {
public:
    // Starts `program` with `args`; both output streams go to `outputFile`.
    ZarnProcess(const std::string& program, const std::vector<std::string>& args,
                const std::string& outputFile);
    ~ZarnProcess();
    ZarnProcess(const ZarnProcess&) = delete;
    ZarnProcess& operator=(const ZarnProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit code once the program has ended (-1 when a signal ended it); nothing when it still
    // runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // The largest resident set size of the ended program, in KiB.
    long peakMemoryKiB() const { return peakKiB_; }

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
    long peakKiB_ = 0;
};

}  // namespace daemon_test
