// Applies a patch archive with the engine, for run.sh, which times the whole process.
// Usage: patch_apply_bench <source folder> <target folder> <archive> <xdelta3 path>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/xdelta/xdelta.hpp"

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

    auto result = xdelta::ApplyPatch({.Source = argv[1],
                                      .Destination = argv[2],
                                      .Archive = argv[3],
                                      .TempExtraction = extraction.string()},
                                     *factory, manifest::Manifest{}, {stages, filesQueue});
    stages->close();
    filesQueue->close();
    if (!result) {
        std::fprintf(stderr, "apply failed: %s\n", result.error().message().c_str());
        return 1;
    }
    return 0;
}
