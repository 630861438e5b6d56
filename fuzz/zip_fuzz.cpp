// Zip files read by the archive's own catalog against libzip reading the same bytes: a zip the
// catalog takes is one libzip opens, with the same entries in the same order, and every entry
// the archive reads gives libzip's bytes, or fails where libzip's reading fails. (The first
// MAX_READ bytes of each entry are compared, so that a small input cannot inflate without end.)

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/archive/archive.hpp"
#include "common/archive/zip_catalog.hpp"
#include "common/files/files.hpp"
#include "fuzz/check.hpp"

namespace {

constexpr std::size_t MAX_READ = 1 << 20;
constexpr std::size_t CHUNK = 64 * 1024;

// An entry's bytes as one reader gives them, up to MAX_READ, and whether it failed before: at
// once (the archive also refuses names that lead out of it) or while reading.
struct Read {
    std::string bytes;
    bool refused = false;
    bool failed = false;
    bool whole() const { return !refused && !failed && bytes.size() < MAX_READ; }
};

Read throughLibzip(zip_t* zip, zip_uint64_t index) {
    Read read;
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    if (file == nullptr) {
        read.failed = true;  // libzip checks the local header here, the archive at the end
        return read;
    }
    std::vector<char> buffer(CHUNK);
    while (read.bytes.size() < MAX_READ) {
        const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
        if (n < 0) read.failed = true;
        if (n <= 0) break;
        read.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    return read;
}

Read throughArchive(archive::Archive& zip, std::string_view name) {
    Read read;
    auto reader = zip.GetFileReader(name);
    if (!reader) {
        read.refused = true;
        return read;
    }
    std::vector<char> buffer(CHUNK);
    while (read.bytes.size() < MAX_READ) {
        auto n = (*reader)->Read(buffer.data(), buffer.size());
        if (!n) read.failed = true;
        if (!n || *n == 0) break;
        read.bytes.append(buffer.data(), *n);
    }
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A file of this process's own: libFuzzer may run several at once.
    static const std::string path =
        (std::filesystem::temp_directory_path() /
         ("zip_fuzz." + std::to_string(std::random_device{}()) + ".zip"))
            .string();
    static const std::string scratch = path + ".extracted";
    static const struct Cleanup {
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            std::filesystem::remove_all(scratch, ignored);
        }
    } cleanup;
    if (!files::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size))) {
        return 0;
    }
    auto file = files::Open(path);
    if (!file) return 0;
    auto catalog = archive::ZipCatalog::Read(*file, static_cast<std::int64_t>(size));
    (void)file->close();

    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (catalog) {
        fuzz::check(zip != nullptr, "libzip refuses a zip the catalog takes");
        fuzz::check(static_cast<std::size_t>(zip_get_num_entries(zip, 0)) == catalog->size(),
                    "the catalog and libzip count other entries");
        for (std::size_t i = 0; i < catalog->size(); ++i) {
            const char* name = zip_get_name(zip, i, ZIP_FL_ENC_RAW);
            fuzz::check(name != nullptr && catalog->name(i) == name,
                        "the catalog and libzip name an entry differently");
        }
    }
    auto opened = archive::NewArchive(path, scratch);
    if (zip == nullptr || !opened) {
        fuzz::check(zip != nullptr || !opened, "the archive opens a zip that libzip refuses");
        if (zip != nullptr) zip_discard(zip);
        if (opened) (void)(*opened)->Close();
        return 0;
    }
    // The first entry of each name, as the archive finds entries by name.
    std::vector<std::string> seen;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
        if (name == nullptr || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.emplace_back(name);
        const Read expected = throughLibzip(zip, index);
        const Read actual = throughArchive(**opened, name);
        if (actual.refused) continue;
        if (expected.failed) {
            fuzz::check(!actual.whole(), "the archive reads an entry whole that libzip fails on");
            continue;
        }
        fuzz::check(!actual.failed, "the archive fails on an entry that libzip reads");
        const std::size_t common = std::min(expected.bytes.size(), actual.bytes.size());
        fuzz::check(std::string_view(actual.bytes).substr(0, common) ==
                            std::string_view(expected.bytes).substr(0, common) &&
                        (actual.whole() == expected.whole()) &&
                        (!expected.whole() || actual.bytes == expected.bytes),
                    "the archive reads other bytes than libzip");
    }
    (void)(*opened)->Close();
    zip_discard(zip);
    return 0;
}
