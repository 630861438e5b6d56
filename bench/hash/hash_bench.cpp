// GenerateHash on a 1 GiB file beside the openssl command-line tool hashing the same file. The
// file is made in the temporary folder before the benchmarks run and removed afterwards, and
// both read it from the page cache after its first pass.
//
// Usage: hash_bench [--benchmark options]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/files/files.hpp"
#include "common/integrity/hash.hpp"

namespace {

constexpr std::size_t FILE_SIZE = std::size_t{1} << 30;

// Set once by main before the benchmarks run, because both of them read the path from here.
std::filesystem::path benchFile;

bool makeFile(const std::filesystem::path& path) {
    std::vector<char> block(std::size_t{1} << 20);
    // The seed is fixed, so each run hashes the same bytes. The bytes are taken from bit 16 upward
    // because the low bits of such a generator repeat after very short periods.
    unsigned state = 12345;
    for (auto& c : block) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // FILE_SIZE is a whole multiple of the 1 MiB block, so 1024 writes give exactly 1 GiB.
    for (std::size_t written = 0; written < FILE_SIZE; written += block.size()) {
        block[0] = static_cast<char>(written >> 20);  // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // The flush pushes out what the stream still buffers, so a full disk shows up in the result
    // instead of being lost in the destructor.
    return static_cast<bool>(out.flush());
}

void BM_GenerateHash(benchmark::State& state) {
    for (auto _ : state) {
        // The file is opened anew in each iteration so that each pass reads it from the start; the
        // open is therefore part of the measured time.
        auto file = files::Open(benchFile);
        if (!file) {
            state.SkipWithError(file.error().message().c_str());
            return;
        }
        auto hash = integrity::GenerateHash(integrity::readerOf(*file), "sha256");
        if (!hash) {
            state.SkipWithError(hash.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(hash->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

void BM_OpensslDgst(benchmark::State& state) {
    // The time includes starting a shell and the openssl process. The quotes keep a temporary
    // folder with spaces in its name as one argument.
    const std::string command = "openssl dgst -sha256 '" + benchFile.string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("openssl dgst failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

// Wall time is used because openssl works in a child process, whose work would not appear in this
// process's CPU time.
BENCHMARK(BM_GenerateHash)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The process id keeps runs at the same time from sharing a file.
    benchFile =
        std::filesystem::temp_directory_path() / ("zarn-hash-bench-" + std::to_string(::getpid()));
    if (!makeFile(benchFile)) {
        std::fprintf(stderr, "cannot write %s\n", benchFile.c_str());
        std::filesystem::remove(benchFile);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(benchFile);
    return 0;
}
