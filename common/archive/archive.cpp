/*
 * Drains entry streams into strings and picks the archive implementation for a path, working only
 * through the Reader and Archive interfaces.
 */
#include "common/archive/archive.hpp"

#include <algorithm>
#include <array>

#include "common/archive/file_archive.hpp"
#include "common/files/files.hpp"

namespace archive {

Result<std::string> ReadAll(Reader& reader) {
    constexpr std::uint64_t MOST_RESERVED = std::uint64_t{256} << 20;
    std::string content;
    // The hint affects only the reservation: a stream claiming 1 GiB reserves 256 MiB, and append
    // grows the string past that.
    if (auto hint = reader.SizeHint()) content.reserve(std::min(*hint, MOST_RESERVED));
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto n = reader.Read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return content;
        content.append(buffer.data(), *n);
    }
}

Result<ArchivePtr> NewArchive(const std::string& archivePath,
                              const std::string& tempExtractionPath) {
    auto isDir = files::IsDirectory(archivePath);
    // A failed directory check is returned as it is, without trying the path as a zip.
    if (!isDir) return std::unexpected(isDir.error());
    if (*isDir) return ArchivePtr(std::make_unique<FileArchive>(archivePath));
    return NewZipArchive(archivePath, tempExtractionPath);
}

}  // namespace archive
