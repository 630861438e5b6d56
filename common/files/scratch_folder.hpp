#pragma once
// Working folders of one run: made fresh under a name no one else holds, and removed with
// everything in them when their owner ends.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace files {

// Creates a new, empty folder inside `parent` (made first when missing) whose name is `prefix`
// followed by random digits, readable only by the owner, and returns its path.
core::Result<std::string> CreateTempDir(const std::string& parent, std::string_view prefix);

// Owns a folder: the destructor removes it and everything in it. Moving hands the folder on; the
// moved-from owner holds nothing.
class ScratchFolder {
public:
    // A fresh folder "<prefix><random digits>" inside `parent` (CreateTempDir).
    static core::Result<ScratchFolder> Create(const std::filesystem::path& parent,
                                              std::string_view prefix);

    ScratchFolder() = default;
    ScratchFolder(ScratchFolder&& other) noexcept;
    ScratchFolder& operator=(ScratchFolder&& other) noexcept;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();

    // Empty when the owner holds no folder.
    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }

private:
    explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;

    std::filesystem::path path_;
};

}  // namespace files
