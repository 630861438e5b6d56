// Describing files on disk as manifest entries and checking them against a manifest.

#include <zip.h>

#include <memory>

#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "common/integrity/hash.hpp"
#include "common/manifest/manifest.hpp"

namespace manifest {

namespace {

// The path as a manifest writes it: with "/" in place of the platform's own separator.
std::string slashPath(std::string_view raw) {
    std::string path(raw);
#ifdef _WIN32
    // Only Windows treats a backslash as a separator, so there `maps\a.txt` becomes `maps/a.txt`;
    // on other systems a backslash is an ordinary character of a file name and stays.
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
#endif
    return path;
}

// Lets a unique_ptr own the archive handle, so every return path closes it; zip_discard closes
// without writing anything back.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The sum of the uncompressed sizes of every member of a zip archive.
core::Result<std::int64_t> zipUncompressedSize(const std::filesystem::path& path) {
    TRY_ASSIGN(auto absolute, files::Absolute(path));
    int code = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(
        zip_open(absolute.string().c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        auto failure = core::fail("zip {}: {}", absolute.string(), zip_error_strerror(&error));
        zip_error_fini(&error);
        return failure;
    }
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::int64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
            return core::fail("zip {}: {}", absolute.string(), zip_strerror(archive.get()));
        }
        if (st.valid & ZIP_STAT_SIZE) total += static_cast<std::int64_t>(st.size);
    }
    return total;
}

void setFlag(FileEntry& entry, FileFlag flag) {
    entry.Flags[flag] = true;
}

}  // namespace

core::Result<FileEntry> Manifest::makeFileEntry(const std::filesystem::path& rootPath,
                                                std::string_view filePathRaw) const {
    FileEntry entry;
    entry.setPath(slashPath(filePathRaw));
    TRY_ASSIGN(auto fullPath, files::JoinInside(rootPath, filePathRaw));

    TRY_ASSIGN(auto info, files::Stat(fullPath));
    if (info.isDir()) {
        setFlag(entry, FileFlag::DIRECTORY);
        return entry;
    }
    entry.Size = static_cast<std::int64_t>(info.size);
    {
        TRY_ASSIGN(auto file, files::Open(fullPath));
        TRY_ASSIGN(auto hash, integrity::GenerateHash(integrity::readerOf(file), HashAlgorithm));
        entry.setHash(hash);
    }
    using std::filesystem::perms;
    if ((info.mode & perms::owner_read) != perms::none) setFlag(entry, FileFlag::READ);
    if ((info.mode & perms::owner_write) != perms::none) setFlag(entry, FileFlag::WRITE);
    if ((info.mode & perms::owner_exec) != perms::none) setFlag(entry, FileFlag::EXECUTE);

    if (fullPath.filename().string().ends_with(".zip")) {
        TRY_ASSIGN(auto uncompressed, zipUncompressedSize(fullPath));
        setFlag(entry, FileFlag::COMPRESSED);
        entry.UncompressedSize = uncompressed;
        entry.setCompressionAlgorithm("zip");
    }
    return entry;
}

core::Status Manifest::AddFile(const std::filesystem::path& rootPath,
                               std::string_view filePathRaw) {
    TRY_ASSIGN(auto entry, makeFileEntry(rootPath, filePathRaw));
    AddFileEntry(std::move(entry));
    return {};
}

core::Status Manifest::VerifyFile(const std::filesystem::path& rootPath,
                                  std::string_view filePathRaw) const {
    TRY_ASSIGN(auto expected, FindFileEntryByPath(slashPath(filePathRaw)));
    auto local = makeFileEntry(rootPath, filePathRaw);
    expected.Flags.erase(FileFlag::EXECUTE);
    if (!local) {
        if (files::isNotExist(local.error())) {
            return core::fail("Local file `{}` could not be checked, it does not exist",
                              filePathRaw);
        }
        return core::fail("Local file `{}` could not be checked: {}", filePathRaw,
                          local.error().message());
    }
    local->Flags.erase(FileFlag::EXECUTE);

    std::string wanted = getStringifiedFlags(expected);
    std::string got = getStringifiedFlags(*local);
    const std::string_view path = local->Path();
    if (wanted == "d" && got != wanted) {
        return core::fail("Local path `{}` is not a directory: expected flags `{}`, got `{}`", path,
                          wanted, got);
    }
    if (got == "d" && wanted != got) {
        return core::fail("Local path `{}` is not a file: expected flags `{}`, got `{}`", path,
                          wanted, got);
    }
    if (expected.Size != local->Size) {
        return core::fail(
            "Local file `{}` has mismatching size: expected `{}` bytes, got `{}` bytes", path,
            expected.Size, local->Size);
    }
    if (expected.Hash() != local->Hash()) {
        return core::fail("Local file `{}` has mismatching hash: expected `{}`, got `{}`", path,
                          expected.Hash(), local->Hash());
    }
    if (wanted != got) {
        return core::fail("Local file `{}` has mismatching file flags: expected `{}`, got `{}`",
                          path, wanted, got);
    }
    return {};
}

}  // namespace manifest
