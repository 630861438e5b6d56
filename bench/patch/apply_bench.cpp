// Applies a patch archive with the engine and prints how long it took, for run.sh.
// Usage: patch_apply_bench <source folder> <target folder> <archive> <xdelta3 path>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/xdelta/xdelta.hpp"

// The peak resident set of this process alone; the xdelta3 children are not counted.
static std::string ownPeakMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
    }
    return "unknown";
}

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <source> <target> <archive> <xdelta3>\n", argv[0]);
        return 2;
    }
    auto factory = xdelta::GetExecutorFunc(argv[4]);
    if (!factory) return 1;
    const auto extraction = std::filesystem::path(argv[2]).parent_path() / "bench-extract";

    // The records are drained as a real consumer would, so that the engine never waits on them.
    auto stages = core::makeQueue<progress::StageProgress>();
    auto filesQueue = core::makeQueue<progress::FileProgress>();
    std::jthread stageReader([&] {
        while (stages->receive()) {
        }
    });
    std::jthread fileReader([&] {
        while (filesQueue->receive()) {
        }
    });

    const auto start = std::chrono::steady_clock::now();
    auto result = xdelta::ApplyPatch(argv[1], argv[2], argv[3], extraction.string(), *factory,
                                     manifest::Manifest{}, stages, filesQueue);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    stages->close();
    filesQueue->close();
    if (!result) {
        std::fprintf(stderr, "apply failed: %s\n", result.error().message().c_str());
        return 1;
    }
    std::fprintf(stderr, "engine seconds: %.3f\n", elapsed.count());
    std::fprintf(stderr, "engine own peak RSS:%s\n", ownPeakMemory().c_str());
    return 0;
}
