#pragma once
// A log file that rotates by size. The file is opened on the first write and appended to. Before
// a write that would take it past the maximum size (or make an existing file reach it on the
// first write) the file is renamed to "<stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>" and a new one
// begun; then old files beyond the newest `maxBackups`, and those older than `maxAgeDays`, are
// deleted on a task of their own. A symbolic link at the file's name is never followed, and a new
// file is made readable by its owner and group only (0640).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane-log/log.hpp"

namespace orvane_log {

struct RotationSettings {
    std::filesystem::path path;
    std::uint64_t maxSizeBytes = 10 * 1024 * 1024;
    int maxBackups = 4;     // 0 keeps every old file
    int maxAgeDays = 0;     // 0: no age limit
    bool compress = false;  // not supported; old files stay as they are
};

class RotatingFile : public Output {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit RotatingFile(RotationSettings settings, Clock clock = {});
    ~RotatingFile() override;
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    void write(std::string_view line) override;

    // Waits for pending clean-up of old files (tests use it before they look).
    void waitForCleanup();

    const RotationSettings& settings() const { return settings_; }

    // The name an old file gets when rotated at `when`.
    static std::filesystem::path backupName(const std::filesystem::path& path,
                                            std::chrono::system_clock::time_point when);

private:
    bool openLocked();
    void rotateLocked();
    void removeOldBackups() const;

    RotationSettings settings_;
    Clock clock_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    bool reportedOpenFailure_ = false;
    std::vector<std::jthread> cleanups_;
};

}  // namespace orvane_log
