#include "publisher/atomic_write.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "common/files/files.hpp"

namespace publisher {

namespace {

struct TemporaryFile {
    std::string path;
    ~TemporaryFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

core::Error lastError(std::string_view what, const std::string& path) {
    return core::systemError(fmt::format("{} {}", what, path), {errno, std::generic_category()});
}

}  // namespace

core::Status writeAtomically(const std::filesystem::path& path, std::string_view content,
                             unsigned permission) {
    if (auto made = files::MkdirAll(path.parent_path(), 0755); !made) return made;
    TemporaryFile temporary{path.string() + ".tmp-XXXXXX"};
    int fd = ::mkstemp(temporary.path.data());
    if (fd < 0) {
        auto err = lastError("create", temporary.path);
        temporary.path.clear();
        return std::unexpected(err);
    }
    files::File file(fd, temporary.path);
    if (auto written = file.writeAll(content); !written) return written;
    if (::fchmod(fd, permission) != 0) return std::unexpected(lastError("chmod", temporary.path));
    if (auto synced = file.sync(); !synced) return synced;
    if (auto closed = file.close(); !closed) return closed;
    if (auto renamed = files::Rename(temporary.path, path); !renamed) return renamed;
    temporary.path.clear();
    return {};
}

}  // namespace publisher
