// Downloads the files listed in a text file (one repository-relative path per line) from a
// repository address with the URL fetcher. run.sh times the whole process, as it times curl.
//
//   fetch_bench <repository address> <list file> <destination folder>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "orvane-log/log.hpp"
#include "zarn/repository/url_fetcher.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: fetch_bench <repository address> <list file> <destination folder>\n";
        return 2;
    }
    // The per-file debug lines would measure the terminal, not the downloads.
    for (const char* module : {"httpfetcher", "repository"}) {
        orvane_log::setLevel(module, orvane_log::Level::Warning);
    }
    std::ifstream list(argv[2]);
    std::vector<std::string> paths;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty()) paths.push_back(line);
    }
    auto fetcher = zarn_repository::NewWebHttpFetcher(argv[1]);
    if (!fetcher) {
        std::cerr << fetcher.error().message() << "\n";
        return 1;
    }
    // The fetchers take an absolute destination folder, as the connector gives them.
    std::error_code error;
    const std::string destination = std::filesystem::absolute(argv[3], error).string();
    if (error) {
        std::cerr << argv[3] << ": " << error.message() << "\n";
        return 1;
    }
    auto fetched = (*fetcher)->FetchFiles("", paths, destination, {});
    if (!fetched) {
        std::cerr << fetched.error().message() << "\n";
        return 1;
    }
    return 0;
}
