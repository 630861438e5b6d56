// Manifest parsing for run.sh.
//
//   manifest_parse make FILE ROWS   writes the benchmark manifest of ROWS rows to FILE
//   manifest_parse cold FILE        parses FILE once (run.sh times the whole process) and prints
//                                   the rows and how much the resident memory grew meanwhile
//   manifest_parse warm FILE N      parses FILE N times in this process and prints the median
//                                   seconds of one parse after the first

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/manifest/make_manifest.hpp"

namespace {

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when unavailable.
long long statusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0 && line.size() > std::string(key).size() &&
            line[std::string(key).size()] == ':') {
            return std::atoll(line.c_str() + std::string(key).size() + 1) * 1024;
        }
    }
    return 0;
}

core::Result<manifest::Manifest> parseFile(const char* path) {
    std::ifstream input(path, std::ios::binary);
    if (!input) return core::fail("cannot open {}", path);
    return manifest::Parse(&input);
}

int report(const core::Error& err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 4) {
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        if (auto status = manifest::Compose(makeBenchManifest(std::atoi(argv[3])), out); !status) {
            return report(status.error());
        }
        return out.good() ? 0 : 1;
    }
    if (mode == "cold" && argc == 3) {
        long long before = statusBytes("VmRSS");
        auto parsed = parseFile(argv[2]);
        if (!parsed) return report(parsed.error());
        std::printf("rows %zu\npeak growth bytes %lld\n", parsed->FileEntries.size(),
                    statusBytes("VmHWM") - before);
        return 0;
    }
    if (mode == "warm" && argc == 4) {
        int runs = std::max(2, std::atoi(argv[3]));
        std::vector<double> seconds;
        for (int i = 0; i < runs; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto parsed = parseFile(argv[2]);
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (!parsed) return report(parsed.error());
            if (i > 0) seconds.push_back(took.count());
        }
        std::sort(seconds.begin(), seconds.end());
        std::printf("%.6f\n", seconds[seconds.size() / 2]);
        return 0;
    }
    std::fprintf(stderr, "usage: manifest_parse make FILE ROWS | cold FILE | warm FILE N\n");
    return 2;
}
