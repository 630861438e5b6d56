// Downloads the listed files from a repository address with the URL fetcher under a speed limit
// and prints the achieved rate against the limit:
//   <files> files, <bytes> bytes, limit <limit> B/s: <seconds> s, <achieved> B/s (<percent>% of
//   the limit)
// A limit of 0 downloads without one, for the rate the fetcher reaches on its own:
//   <files> files, <bytes> bytes, no limit: <seconds> s, <achieved> B/s
//
//   rate_limit_bench <repository address> <bytes per second> <destination folder> <path>...

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane-log/log.hpp"
#include "zarn/repository/rate_limit.hpp"
#include "zarn/repository/url_fetcher.hpp"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: rate_limit_bench <repository address> <bytes per second> "
                     "<destination folder> <path>...\n";
        return 2;
    }
    for (const char* module : {"httpfetcher", "repository"}) {
        orvane_log::setLevel(module, orvane_log::Level::Warning);
    }
    std::int64_t limit = 0;
    if (!zarn_repository::ParseRate(argv[2], limit)) {
        std::cerr << "not a speed: " << argv[2] << "\n";
        return 2;
    }
    const std::vector<std::string> paths(argv + 4, argv + argc);
    auto fetcher = zarn_repository::NewWebHttpFetcher(argv[1]);
    if (!fetcher) {
        std::cerr << fetcher.error().message() << "\n";
        return 1;
    }
    std::error_code error;
    const std::string destination = std::filesystem::absolute(argv[3], error).string();
    if (error) {
        std::cerr << argv[3] << ": " << error.message() << "\n";
        return 1;
    }
    zarn_repository::DownloadRateLimiter().setLimit(limit);
    const auto start = std::chrono::steady_clock::now();
    auto fetched = (*fetcher)->FetchFiles("", paths, destination, {});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!fetched) {
        std::cerr << fetched.error().message() << "\n";
        return 1;
    }
    const auto bytes = (*fetcher)->BytesReceived();
    const double achieved = static_cast<double>(bytes) / seconds;
    if (limit == 0) {
        std::cout << fmt::format("{} files, {} bytes, no limit: {:.3f} s, {:.0f} B/s\n",
                                 paths.size(), bytes, seconds, achieved);
        return 0;
    }
    std::cout << fmt::format(
        "{} files, {} bytes, limit {} B/s: {:.3f} s, {:.0f} B/s ({:.2f}% of the "
        "limit)\n",
        paths.size(), bytes, limit, seconds, achieved,
        achieved / static_cast<double>(limit) * 100.0);
    return 0;
}
