#pragma once
// A folder of the publisher's own that goes with everything in it when its owner ends.

#include <filesystem>
#include <utility>

#include "common/files/files.hpp"

namespace publisher {

struct ScratchFolder {
    std::filesystem::path path;

    ScratchFolder() = default;
    explicit ScratchFolder(std::filesystem::path folder) : path(std::move(folder)) {}
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        if (!path.empty()) (void)files::RemoveAll(path);
    }
};

}  // namespace publisher
