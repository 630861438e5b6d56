#include "common/archive/archive.hpp"

#include <array>
#include <random>

#include "common/archive/file_archive.hpp"
#include "common/files/files.hpp"
#include "common/files/own_files.hpp"

namespace archive {

Result<std::string> ReadAll(Reader& reader) {
    std::string content;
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
    if (!isDir) return std::unexpected(isDir.error());
    if (*isDir) return ArchivePtr(std::make_unique<FileArchive>(archivePath));
    return NewZipArchive(archivePath, tempExtractionPath);
}

// Ten random digits make a clash between two callers improbable; a name already present is
// skipped rather than reused.
Result<std::string> CreateTempDir(const std::string& parent, std::string_view prefix) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    auto base = files::Absolute(files::FromUtf8(parent));
    if (!base) return std::unexpected(base.error());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = *base / fmt::format("{}{}", prefix, generator() % 10'000'000'000ULL);
        // Made exclusively: whatever holds the name already (another run's folder, or a link
        // someone planted to lead this run's files elsewhere) is skipped, never used.
        auto made = files::MkdirAll(candidate.parent_path(), 0700);
        if (!made) return std::unexpected(made.error());
        if (auto fresh = files::MkdirExclusive(candidate, 0700); fresh) {
            return files::ToUtf8(candidate);
        } else if (fresh.error().code() != std::errc::file_exists) {
            return std::unexpected(fresh.error());
        }
    }
    return core::fail("creating temporary folder in {}: no free name", files::ToUtf8(*base));
}

}  // namespace archive
