#include "fennick/fsutils/fsutils.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace fennick::fsutils {

// Linux names the executable through /proc/self/exe; Windows through the module file name of
// the process. Either way the result is absolute, and its parent is the program's directory.
core::Result<fs::path> Current() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return core::fail(core::systemError(
                "locating the executable",
                std::error_code(static_cast<int>(GetLastError()), std::system_category())));
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return fs::path(buffer).parent_path();
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return core::fail(core::systemError("locating the executable", ec));
    return exe.parent_path();
#endif
}

// A missing parent folder, or a parent that is a plain file, means that the path is not there
// either; every other failure to look leaves the answer "exists".
bool Exists(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (!ec) return true;
    return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
}

}  // namespace fennick::fsutils
