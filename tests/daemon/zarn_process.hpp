#pragma once
// A program under test (zarn, the daemon host) as a child process, for tests and benchmarks that
// drive it: it is started with its standard output and error in files, and killed when still
// running at the end. zarn_process_posix.cpp and zarn_process_windows.cpp are its two forms.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace daemon_test {

class ZarnProcess {
public:
    // Starts `program` with `args`; standard output goes to `outputFile`, standard error to
    // `errorFile`, or to `outputFile` too when `errorFile` is empty.
    ZarnProcess(const std::string& program, const std::vector<std::string>& args,
                const std::string& outputFile, const std::string& errorFile = "");
    ~ZarnProcess();
    ZarnProcess(const ZarnProcess&) = delete;
    ZarnProcess& operator=(const ZarnProcess&) = delete;

    bool started() const;
    // The exit code once the program has ended (-1 when a signal ended it); nothing when it still
    // runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // The largest resident set size of the ended program, in KiB.
    long peakMemoryKiB() const { return peakKiB_; }

    struct Native;

private:
    std::unique_ptr<Native> native_;
    std::optional<int> code_;
    long peakKiB_ = 0;
};

// Processes that the program under test starts and leaves behind. While `adopt` is on (POSIX:
// this process becomes their subreaper; Windows needs nothing), processEnded() can observe
// their end.
void adoptOrphans(bool adopt);
// True once the process with id `pid`, which this test did not start itself, has ended; false
// when it still runs after `timeout`, in which case it is killed.
bool processEnded(long pid, std::chrono::milliseconds timeout);

}  // namespace daemon_test
