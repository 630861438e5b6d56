/*
 * Creates the folders that tests work in, removes them again, and offers whole-file reading and
 * writing. Both folder classes claim a name by creating the folder and delete it in their
 * destructor, where errors go into an error_code because a destructor must not throw.
 */
#include "tests/support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("zarn-test-" + std::to_string(rd()));
        // create_directory returns false when the folder already exists, so another test's folder
        // is not taken over and the next random number is tried.
        if (fs::create_directory(candidate)) {
            // With links resolved, paths built from here compare equal to those a program reports
            // after resolving them itself.
            path_ = fs::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only files behind; make everything writable before removing.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Permissions would be changed through a link, on a file that may lie elsewhere. A folder
        // gets its bits before the iterator steps into it, so an unreadable one can be entered.
        if (!it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

fs::path fixturesDir() {
    return ZARN_FIXTURES_DIR;
}

OtherVolumeDir::OtherVolumeDir(const std::filesystem::path& near) {
#ifdef _WIN32
    (void)near;  // the tests' Wine prefix has one volume for temporary folders
#else
    const std::filesystem::path base = "/dev/shm";
    struct stat a {
    }, b{};
    // Equal st_dev values mean the same file system. Then, or when either stat fails, `path_`
    // stays empty.
    if (::stat(base.c_str(), &a) != 0 || ::stat(near.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        return;
    }
    std::error_code ec;
    // Process id and object address together keep the names of live objects apart.
    std::filesystem::path candidate =
        base / ("zarn-test-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
#endif
}

OtherVolumeDir::~OtherVolumeDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support
