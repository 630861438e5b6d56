#pragma once
// The fetcher of a repository that is a directory on this machine.

#include <string>

#include "zarn/repository/fetcher.hpp"

namespace zarn_repository {

class FileFetcher : public Fetcher {
public:
    explicit FileFetcher(std::string location) : location(std::move(location)) {}

    // Copies the files one by one in list order and stops at the first failure. A local copy is
    // quick and is never interrupted: `run.Cancel` is not consulted.
    core::Status FetchFiles(const std::string& basePath,
                            const std::vector<std::string>& relativePaths,
                            const std::string& absDestinationFolder,
                            const progress::RunContext& run) override;

    std::string location;  // the repository directory

private:
    // Copies one regular file of the repository to its place in the destination folder.
    core::Status copyFile(const std::string& relativePath, const std::string& absDestinationFolder,
                          const progress::FileQueue& progress);
};

}  // namespace zarn_repository
