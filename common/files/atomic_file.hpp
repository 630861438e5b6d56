#pragma once
// A file that appears at its destination whole or not at all. The content is written to a new
// file beside the destination; Commit flushes it to the disk and renames it over the destination,
// so a crash leaves either the old file or the complete new one, never an empty or half-written
// one. Without Commit the destructor removes the temporary file and the destination is untouched.

#include <filesystem>
#include <string_view>

#include "common/files/files.hpp"

namespace files {

class AtomicFile {
public:
    // Opens a new temporary file in the destination's folder, with `permission` (before the
    // process's umask) like a file made by Create.
    static Result<AtomicFile> Create(const fs::path& destination, unsigned permission = 0666);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    Status Write(std::string_view data);
    // Flushes and closes the temporary file and renames it over the destination. After a failure
    // the temporary file is removed and the destination keeps what it had.
    Status Commit();

    const fs::path& destination() const { return destination_; }
    const fs::path& temporaryPath() const { return temporary_; }

private:
    AtomicFile(File file, fs::path destination, fs::path temporary);
    void discard();

    File file_;
    fs::path destination_;
    fs::path temporary_;  // empty once committed or discarded
};

// Writes `content` to `destination` through an AtomicFile.
Status WriteFileAtomic(const fs::path& destination, std::string_view content,
                       unsigned permission = 0666);

}  // namespace files
