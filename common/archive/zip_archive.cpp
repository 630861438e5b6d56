#include "common/archive/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "common/files/files.hpp"

namespace archive {

struct ZipHandle {
    std::mutex mutex;
    zip_t* zip = nullptr;
    bool closed = false;
    int openStreams = 0;
    zip_uint64_t count = 0;
    // Every entry's index in the order of the names stored and, among equal names, in zip order.
    // The names are read from libzip's own directory whenever they are compared: a copy of each,
    // or even a view of it beside the index, would cost as much memory again as libzip's
    // directory of a large zip.
    std::vector<zip_uint64_t> byName;

    // The entry's name as stored; the zip must be open.
    std::string_view nameOf(zip_uint64_t index) const {
        const char* name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
        return name != nullptr ? std::string_view(name) : std::string_view();
    }

    ~ZipHandle() {
        if (zip != nullptr) zip_discard(zip);
    }

    // The index of the first entry called `name`; the caller holds the lock and knows the zip open.
    std::optional<zip_uint64_t> find(std::string_view name) const {
        auto named = [this](zip_uint64_t index) { return nameOf(index); };
        auto it = std::ranges::lower_bound(byName, name, {}, named);
        if (it == byName.end() || nameOf(*it) != name) return std::nullopt;
        return *it;
    }
};

namespace {

core::Error zipError(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    core::Error result(zip_error_strerror(&error));
    zip_error_fini(&error);
    return result;
}

core::Error notFound(std::string_view name) {
    return core::errorf("not found in archive {}", name);
}

// One entry's uncompressed content.
class ZipEntryReader final : public Reader {
public:
    ZipEntryReader(std::shared_ptr<ZipHandle> handle, zip_file_t* file,
                   std::optional<std::uint64_t> size)
        : handle_(std::move(handle)), file_(file), size_(size) {}
    ~ZipEntryReader() override { (void)Close(); }

    Result<std::size_t> Read(void* buffer, std::size_t size) override {
        std::lock_guard lock(handle_->mutex);
        if (file_ == nullptr) return core::fail("read of a closed archive entry");
        const zip_int64_t n = zip_fread(file_, buffer, size);
        if (n < 0) return core::fail("{}", zip_file_strerror(file_));
        return static_cast<std::size_t>(n);
    }

    Status Close() override {
        std::lock_guard lock(handle_->mutex);
        if (file_ == nullptr) return {};
        const int rc = zip_fclose(file_);
        file_ = nullptr;
        --handle_->openStreams;
        if (rc != 0) return std::unexpected(zipError(rc));
        return {};
    }

    std::optional<std::uint64_t> SizeHint() const override { return size_; }

private:
    std::shared_ptr<ZipHandle> handle_;
    zip_file_t* file_;
    std::optional<std::uint64_t> size_;
};

// The mode bits of an entry: the Unix permission and type bits when the creator recorded them,
// otherwise derived from the MS-DOS attributes (read-only, directory).
std::uint32_t entryMode(zip_t* zip, zip_uint64_t index, std::string_view name) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    std::uint32_t mode = 0;
    if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
        mode = attributes >> 16;
    }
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

}  // namespace

Result<ArchivePtr> NewZipArchive(const std::string& path, const std::string& tempExtractionPath) {
    auto absolute = files::Absolute(files::FromUtf8(path));
    if (!absolute) return std::unexpected(absolute.error());
    // Asking first gives a missing file the platform's own not-found error.
    auto info = files::Stat(*absolute);
    if (!info) return std::unexpected(info.error());

    auto handle = std::make_shared<ZipHandle>();
    int code = 0;
    // libzip takes the name as UTF-8 on Windows too.
    handle->zip = zip_open(files::ToUtf8(*absolute).c_str(), ZIP_RDONLY, &code);
    if (handle->zip == nullptr) return std::unexpected(zipError(code));

    const zip_int64_t count = zip_get_num_entries(handle->zip, 0);
    handle->count = static_cast<zip_uint64_t>(std::max<zip_int64_t>(count, 0));
    handle->byName.resize(handle->count);
    std::iota(handle->byName.begin(), handle->byName.end(), zip_uint64_t{0});
    // Stable, so that of two entries of one name the first in the zip comes first.
    std::ranges::stable_sort(handle->byName, {},
                             [&](zip_uint64_t index) { return handle->nameOf(index); });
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
    zip_file_t* file = zip_fopen_index(ZipReader->zip, *index, 0);
    if (file == nullptr) return core::fail("{}", zip_strerror(ZipReader->zip));
    ++ZipReader->openStreams;
    std::optional<std::uint64_t> size;
    zip_stat_t st;
    if (zip_stat_index(ZipReader->zip, *index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
        size = st.size;
    }
    return ReaderPtr(std::make_unique<ZipEntryReader>(ZipReader, file, size));
}

Result<std::uint32_t> ZipArchive::GetFileMode(std::string_view name) {
    std::lock_guard lock(ZipReader->mutex);
    if (ZipReader->closed) return core::fail("archive {} is closed", Path);
    auto index = ZipReader->find(name);
    if (!index) return std::unexpected(notFound(name));
    return entryMode(ZipReader->zip, *index, name);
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
    for (zip_uint64_t index = 0;; ++index) {
        std::string name;
        {
            std::lock_guard lock(ZipReader->mutex);
            if (index >= ZipReader->count) break;
            if (ZipReader->closed) return core::fail("archive {} is closed", Path);
            const char* stored = zip_get_name(ZipReader->zip, index, ZIP_FL_ENC_RAW);
            if (stored != nullptr) name = stored;
        }
        if (auto extracted = ExtractFile(name); !extracted)
            return std::unexpected(extracted.error());
    }
    return TmpDir;
}

}  // namespace archive
