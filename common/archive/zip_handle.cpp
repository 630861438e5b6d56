/*
 * Opens a zip through libzip when asked, finds entries by name, and streams entries as libzip
 * decodes them. Lookup depends on order: count and the source of the names must be set before
 * indexNames sorts byName, which find then searches by halves. OpenLibzipStream raises openStreams
 * under the caller's lock, while the reader it returns locks for itself and lowers the count on
 * Close. A reader shares ownership of the handle, so the zip_t outlives its open files.
 */
#include "common/archive/zip_handle.hpp"

#include <algorithm>
#include <numeric>

namespace archive {

namespace {

// One entry's uncompressed content, as libzip reads it.
class LibzipEntryReader final : public Reader {
public:
    LibzipEntryReader(std::shared_ptr<ZipHandle> handle, zip_file_t* file,
                      std::optional<std::uint64_t> size)
        : handle_(std::move(handle)), file_(file), size_(size) {}
    ~LibzipEntryReader() override { (void)Close(); }

    Result<std::size_t> Read(void* buffer, std::size_t size) override {
        std::lock_guard lock(handle_->mutex);
        if (file_ == nullptr) return core::fail("read of a closed archive entry");
        const zip_int64_t n = zip_fread(file_, buffer, size);
        if (n < 0) return core::fail("{}", zip_file_strerror(file_));
        return static_cast<std::size_t>(n);
    }

    Status Close() override {
        // A null file_ marks a closed stream, so the destructor may call this again. zip_fclose
        // frees the file even when it reports an error, so the pointer and the count are settled
        // before rc is looked at.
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

}  // namespace

ZipHandle::~ZipHandle() {
    if (zip != nullptr) zip_discard(zip);
}

std::string_view ZipHandle::nameOf(std::size_t index) const {
    if (catalog) return catalog->name(index);
    // The view borrows libzip's string and lasts no longer than the open zip; a null name reads as
    // empty.
    const char* name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

// Names b, a, b give byName 1, 0, 2, so a search for b lands on entry 0.
void ZipHandle::indexNames() {
    byName.resize(count);
    std::iota(byName.begin(), byName.end(), std::size_t{0});
    // Stable, so that of two entries of one name the first in the zip comes first.
    std::ranges::stable_sort(byName, {}, [this](std::size_t index) { return nameOf(index); });
}

std::optional<std::size_t> ZipHandle::find(std::string_view name) const {
    auto named = [this](std::size_t index) { return nameOf(index); };
    auto it = std::ranges::lower_bound(byName, name, {}, named);
    if (it == byName.end() || nameOf(*it) != name) return std::nullopt;
    return *it;
}

core::Result<zip_t*> ZipHandle::libzip() {
    if (zip != nullptr) return zip;
    int code = 0;
    // A failed open leaves zip null, so a later call tries again.
    zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (zip == nullptr) return std::unexpected(zipError(code));
    return zip;
}

core::Error zipError(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text may belong to error, so it is copied into result before zip_error_fini frees it.
    core::Error result(zip_error_strerror(&error));
    zip_error_fini(&error);
    return result;
}

core::Result<ReaderPtr> OpenLibzipStream(const std::shared_ptr<ZipHandle>& handle,
                                         std::size_t index) {
    auto zip = handle->libzip();
    if (!zip) return std::unexpected(zip.error());
    if (handle->catalog) {
        // Opened after the catalog was read: the file must still be the zip it described.
        const char* name = zip_get_name(*zip, index, ZIP_FL_ENC_RAW);
        if (zip_get_num_entries(*zip, 0) != static_cast<zip_int64_t>(handle->count) ||
            name == nullptr || name != handle->catalog->name(index)) {
            return core::fail("zip {} changed while it was open", handle->path);
        }
    }
    zip_file_t* file = zip_fopen_index(*zip, index, 0);
    if (file == nullptr) return core::fail("{}", zip_strerror(*zip));
    ++handle->openStreams;
    std::optional<std::uint64_t> size;
    zip_stat_t st;
    // The size stays empty unless libzip marks it valid, and SizeHint then gives none.
    if (zip_stat_index(*zip, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
        size = st.size;
    }
    return ReaderPtr(std::make_unique<LibzipEntryReader>(handle, file, size));
}

}  // namespace archive
