#include "common/files/files.hpp"
#include "zarn/repository/fetcher.hpp"

namespace zarn_repository {

namespace {

// "failed to chmod <path>: <cause>", keeping the cause.
std::unexpected<core::Error> chmodFailed(const std::string& filePath, const core::Error& cause) {
    return core::wrapped("failed to chmod {}: {}", filePath, cause);
}

}  // namespace

#ifdef _WIN32

// A downloaded file keeps the access list it inherits from the installation's folder, the same
// as the installation's own files. (Granting the local Users group full control would let every
// account of the machine rewrite it.)
core::Status makeWritable(const std::string& filePath) {
    if (auto info = files::Stat(filePath); !info) return chmodFailed(filePath, info.error());
    return {};
}

#else

// Owner read and write, and read for the group and for everybody as far as the folder holding
// the file lets them in, as the installation's own files are made; never writable by anyone but
// the owner, and no execute bits.
core::Status makeWritable(const std::string& filePath) {
    auto info = files::Stat(filePath);
    if (!info) return chmodFailed(filePath, info.error());
    auto folder = files::Stat(std::filesystem::path(filePath).parent_path());
    if (!folder) return chmodFailed(filePath, folder.error());
    const unsigned mode = 0600u | (static_cast<unsigned>(folder->mode) & 0044u);
    if (auto changed = files::Chmod(filePath, mode); !changed) {
        return chmodFailed(filePath, changed.error());
    }
    return {};
}

#endif

}  // namespace zarn_repository
