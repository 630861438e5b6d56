// Load on the daemon: the test launcher sends 10,000 pings without waiting for answers, then
// collects the accepts and checks that every opId was answered exactly once. Prints, over a few
// runs, the median time from the first ping to the last accept and the median peak resident
// memory of the zarn process.
//   daemon_ping_bench [pings] [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/daemon/launcher.hpp"
#include "tests/daemon/zarn_process.hpp"

namespace {

using daemon_test::Launcher;
using namespace std::chrono_literals;

struct Run {
    double seconds = 0;
    long peakKiB = 0;
    bool complete = false;
};

Run once(int pings, const std::filesystem::path& work) {
    Launcher launcher;
    daemon_test::ZarnProcess zarn(
        ZARN_EXE,
        {"-l", (work / "zarn.log").string(), "daemon", "-p", std::to_string(launcher.port())},
        (work / "output").string());
    Run run;
    if (!launcher.waitForConnection() || !launcher.receive()) return run;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < pings; ++i) launcher.send(Launcher::message(fmt::format("p{}", i), "ping"));
    std::set<std::string> answered;
    while (static_cast<int>(answered.size()) < pings) {
        auto reply = launcher.receive(20s);
        if (!reply || reply->json.value("type", "") != "accept") break;
        if (!answered.insert(reply->json.value("opId", "")).second) break;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.complete = static_cast<int>(answered.size()) == pings;
    launcher.send(Launcher::message("end", "shutdown"));
    if (zarn.wait(30s) == 0) run.peakKiB = zarn.peakMemoryKiB();
    return run;
}

template <class T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int pings = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const auto work = std::filesystem::temp_directory_path() / "daemon-ping-bench";
    std::filesystem::create_directories(work);
    std::vector<double> seconds;
    std::vector<long> peaks;
    for (int i = 0; i < runs; ++i) {
        Run run = once(pings, work);
        if (!run.complete) {
            std::fprintf(stderr, "run %d: not every ping was answered\n", i + 1);
            return 1;
        }
        seconds.push_back(run.seconds);
        peaks.push_back(run.peakKiB);
        std::printf("run %d: %d pings answered in %.3f s, zarn peak memory %ld KiB\n", i + 1, pings,
                    run.seconds, run.peakKiB);
    }
    std::printf("median over %d runs: %.3f s (%.0f pings/s), zarn peak memory %ld KiB\n", runs,
                median(seconds), pings / median(seconds), median(peaks));
    std::filesystem::remove_all(work);
    return 0;
}
