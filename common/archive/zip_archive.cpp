#include "common/archive/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/archive/zip_entry_stream.hpp"
#include "common/archive/zip_handle.hpp"
#include "common/files/files.hpp"

namespace archive {

namespace {

core::Error notFound(std::string_view name) {
    return core::errorf("not found in archive {}", name);
}

// The mode bits of an entry: the Unix permission and type bits when the creator recorded them,
// otherwise derived from the MS-DOS attributes (read-only, directory).
std::uint32_t entryMode(std::uint8_t system, std::uint32_t attributes, std::string_view name) {
    std::uint32_t mode = 0;
    if (system == ZIP_OPSYS_UNIX) mode = attributes >> 16;
    if (mode == 0) {
        constexpr zip_uint32_t READ_ONLY = 0x01, DIRECTORY = 0x10;
        mode = 0666;
        if (attributes & READ_ONLY) mode &= ~0222u;
        if (attributes & DIRECTORY) mode |= S_IFDIR | 0111;
    }
    if (!name.empty() && name.back() == '/')
        mode = (mode & ~static_cast<std::uint32_t>(S_IFMT)) | S_IFDIR;
    if ((mode & S_IFMT) == 0) mode |= S_IFREG;
    return mode;
}

// Reads the zip's catalog, so that the zip is read here; false leaves it to libzip, whose verdict
// on the zip then stands.
bool readCatalog(ZipHandle& handle, const files::fs::path& path, std::uint64_t size) {
    auto file = files::Open(path);
    if (!file) return false;
    auto catalog = ZipCatalog::Read(*file, static_cast<std::int64_t>(size));
    if (!catalog) return false;
    handle.count = catalog->size();
    handle.catalog = std::move(*catalog);
    handle.file = std::move(*file);
    return true;
}

}  // namespace

Result<ArchivePtr> NewZipArchive(const std::string& path, const std::string& tempExtractionPath) {
    auto absolute = files::Absolute(files::FromUtf8(path));
    if (!absolute) return std::unexpected(absolute.error());
    // Asking first gives a missing file the platform's own not-found error.
    auto info = files::Stat(*absolute);
    if (!info) return std::unexpected(info.error());

    auto handle = std::make_shared<ZipHandle>();
    handle->path = files::ToUtf8(*absolute);
    if (!readCatalog(*handle, *absolute, info->size)) {
        auto zip = handle->libzip();
        if (!zip) return std::unexpected(zip.error());
        const zip_int64_t count = zip_get_num_entries(*zip, 0);
        handle->count = static_cast<std::size_t>(std::max<zip_int64_t>(count, 0));
    }
    handle->indexNames();
    return ArchivePtr(std::make_unique<ZipArchive>(path, std::move(handle), tempExtractionPath));
}

ZipArchive::ZipArchive(std::string path, std::shared_ptr<ZipHandle> zipReader, std::string tmpDir)
    : Path(std::move(path)), ZipReader(std::move(zipReader)), TmpDir(std::move(tmpDir)) {}

ZipArchive::~ZipArchive() = default;

// The zip is closed first; when that fails the extraction folder is left alone.
Status ZipArchive::Close() {
    {
        std::lock_guard lock(ZipReader->mutex);
        if (!ZipReader->closed) {
            // Streams still open keep the zip alive; it is released with the last of them.
            if (ZipReader->openStreams == 0 && ZipReader->zip != nullptr) {
                if (zip_close(ZipReader->zip) != 0) {
                    return core::fail("{}", zip_strerror(ZipReader->zip));
                }
                ZipReader->zip = nullptr;
            }
            if (ZipReader->openStreams == 0 && ZipReader->file.isOpen()) {
                if (auto closed = ZipReader->file.close(); !closed) return closed;
            }
            ZipReader->closed = true;
        }
    }
    return files::RemoveAll(TmpDir);
}

Result<std::int64_t> ZipArchive::Count() {
    std::lock_guard lock(ZipReader->mutex);
    return static_cast<std::int64_t>(ZipReader->count);
}

Result<ReaderPtr> ZipArchive::GetFileReader(std::string_view name) {
    std::lock_guard lock(ZipReader->mutex);
    if (ZipReader->closed) return core::fail("archive {} is closed", Path);
    auto index = ZipReader->find(name);
    if (!index) return std::unexpected(notFound(name));
    if (ZipReader->catalog) return OpenDirectStream(ZipReader, *index);
    return OpenLibzipStream(ZipReader, *index);
}

Result<std::uint32_t> ZipArchive::GetFileMode(std::string_view name) {
    std::lock_guard lock(ZipReader->mutex);
    if (ZipReader->closed) return core::fail("archive {} is closed", Path);
    auto index = ZipReader->find(name);
    if (!index) return std::unexpected(notFound(name));
    if (ZipReader->catalog) {
        const ZipCatalog::Entry& entry = (*ZipReader->catalog)[*index];
        return entryMode(entry.system, entry.externalAttributes, name);
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(ZipReader->zip, *index, 0, &system, &attributes) != 0) {
        system = 0;
        attributes = 0;
    }
    return entryMode(system, attributes, name);
}

// The entry lands at TmpDir joined with its name; a name that would leave TmpDir is refused
// before anything is written, and the file is never written through a symbolic link.
Result<std::string> ZipArchive::ExtractFile(std::string_view name) {
    {
        std::lock_guard lock(ZipReader->mutex);
        // After Close the folder is gone; extracting would bring it back with nobody to remove it.
        if (ZipReader->closed) return core::fail("archive {} is closed", Path);
        if (!ZipReader->find(name)) return std::unexpected(notFound(name));
    }
    auto target = files::JoinInside(files::FromUtf8(TmpDir), name);
    if (!target) return std::unexpected(target.error());
    auto absolute = files::Absolute(*target);
    if (!absolute) return std::unexpected(absolute.error());

    if (name.ends_with('/')) {
        (void)files::MkdirAll(*absolute, 0700);
        return files::ToUtf8(*target);
    }
    if (auto made = files::MkdirAll(absolute->parent_path(), 0700); !made) {
        return std::unexpected(made.error());
    }
    auto out =
        files::OpenFile(*absolute, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!out) return std::unexpected(out.error());
    auto in = GetFileReader(name);
    if (!in) return std::unexpected(in.error());

    std::vector<char> buffer(256 * 1024);
    for (;;) {
        auto n = (*in)->Read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto written = out->writeAll(buffer.data(), *n); !written) {
            return std::unexpected(written.error());
        }
    }
    auto closedIn = (*in)->Close();
    auto closedOut = out->close();
    if (!closedIn) return std::unexpected(closedIn.error());
    if (!closedOut) return std::unexpected(closedOut.error());
    return files::ToUtf8(*target);
}

Result<std::string> ZipArchive::ExtractAll() {
    for (std::size_t index = 0;; ++index) {
        std::string name;
        {
            std::lock_guard lock(ZipReader->mutex);
            if (index >= ZipReader->count) break;
            if (ZipReader->closed) return core::fail("archive {} is closed", Path);
            name = ZipReader->nameOf(index);
        }
        if (auto extracted = ExtractFile(name); !extracted)
            return std::unexpected(extracted.error());
    }
    return TmpDir;
}

}  // namespace archive
