/*
 * Serves a plain folder as an archive: each lookup by name first joins the name to Path with
 * files::JoinInside, and a refused name ends the call there.
 */
#include "common/archive/file_archive.hpp"

#include <sys/stat.h>

#include "common/files/files.hpp"

namespace archive {

namespace {

class FileReader final : public Reader {
public:
    explicit FileReader(files::File file) : file_(std::move(file)) {}
    Result<std::size_t> Read(void* buffer, std::size_t size) override {
        return file_.read(buffer, size);
    }
    Status Close() override { return file_.close(); }
    std::optional<std::uint64_t> SizeHint() const override {
        // Looked up by path at each call, not through the open handle, so a failed lookup gives no
        // hint and reading still works.
        auto info = files::Stat(file_.path());
        if (!info) return std::nullopt;
        return info->size;
    }

private:
    files::File file_;
};

// Other types give 0, which leaves the mode without type bits.
std::uint32_t typeBits(std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::directory: return S_IFDIR;
        case std::filesystem::file_type::symlink: return S_IFLNK;
        case std::filesystem::file_type::regular: return S_IFREG;
        default: return 0;
    }
}

}  // namespace

Result<std::int64_t> FileArchive::Count() {
    return files::CountFiles(Path);
}

Result<std::string> FileArchive::ExtractFile(std::string_view name) {
    auto path = files::JoinInside(files::FromUtf8(Path), name);
    if (!path) return std::unexpected(path.error());
    return files::ToUtf8(*path);
}

Result<std::uint32_t> FileArchive::GetFileMode(std::string_view name) {
    auto path = files::JoinInside(files::FromUtf8(Path), name);
    if (!path) return std::unexpected(path.error());
    auto info = files::Stat(*path);
    if (!info) return std::unexpected(info.error());
    // A regular file with permissions 0644 gives 0100644.
    return typeBits(info->type) | static_cast<std::uint32_t>(info->mode);
}

Result<ReaderPtr> FileArchive::GetFileReader(std::string_view name) {
    auto path = files::JoinInside(files::FromUtf8(Path), name);
    if (!path) return std::unexpected(path.error());
    auto file = files::Open(*path);
    if (!file) return std::unexpected(file.error());
    // The reader owns the open file and keeps no reference to the archive, so it can outlive it.
    return ReaderPtr(std::make_unique<FileReader>(std::move(*file)));
}

}  // namespace archive
