#pragma once
// Test support: every test gets its own temporary folder, removed when the test ends.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// A fixture whose tests each run in a fresh temporary folder `dir`.
class TempDirTest : public ::testing::Test {
protected:
    TempDir dir;
};

// A temporary folder on another volume (file system) than `near`, removed when destroyed; its
// path is empty when the machine offers none (/dev/shm on the same device, or missing).
class OtherVolumeDir {
public:
    explicit OtherVolumeDir(const std::filesystem::path& near);
    ~OtherVolumeDir();
    OtherVolumeDir(const OtherVolumeDir&) = delete;
    OtherVolumeDir& operator=(const OtherVolumeDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parent folders.
void writeFile(const std::filesystem::path& path, std::string_view content);
// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::filesystem::path& path);

// Committed test data under tests/fixtures.
std::filesystem::path fixturesDir();

}  // namespace testing_support
