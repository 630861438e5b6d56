// Times exe-path inside one process: ROUNDS answers from the stored metadata of an installation,
// each with the full check of the stored key and document, and as many parses of the document
// alone (what exe-path cost before the stored copy was checked), and prints the median
// milliseconds of each.
//
//   exe_path_driver ROOT_KEY TARGET APP VERSION ROUNDS

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files/files.hpp"
#include "common/repository/repository_info.hpp"
#include "zarn/commands/versions.hpp"
#include "zarn/repository/connector.hpp"

namespace {

template <class Step>
double medianMilliseconds(int rounds, Step&& step) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!step()) return -1;
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: exe_path_driver ROOT_KEY TARGET APP VERSION ROUNDS\n");
        return 2;
    }
    auto rootKey = files::ReadFile(argv[1]);
    if (!rootKey) {
        std::fprintf(stderr, "%s\n", rootKey.error().message().c_str());
        return 1;
    }
    zarn_repository::SetRootPublicKey(*rootKey);
    options::ExePathOptions options{argv[3], argv[2], argv[4]};
    const int rounds = std::max(1, std::stoi(argv[5]));

    std::string failure;
    const double checked = medianMilliseconds(rounds, [&] {
        auto exe = commands::GetExePath(&options);
        if (!exe) failure = exe.error().message();
        return exe.has_value();
    });
    const auto appFolder = std::filesystem::path(argv[2]) / ".zarn" / argv[3];
    const double parseOnly = medianMilliseconds(rounds, [&] {
        repository::RepositoryInfo info;
        auto parsed = info.ParseRepositoryInfo(appFolder);
        if (!parsed) failure = parsed.error().message();
        return parsed.has_value();
    });
    if (checked < 0 || parseOnly < 0) {
        std::fprintf(stderr, "exe-path failed: %s\n", failure.c_str());
        return 1;
    }
    std::printf("checked %.3f\nparse-only %.3f\n", checked, parseOnly);
    return 0;
}
