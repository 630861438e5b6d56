// The zip archive reads a well-formed zip itself, by its catalog, and leaves every other zip to
// libzip. Either way a caller must get what libzip gives for the same bytes: the same entries and
// contents, and where something fails, libzip's own error text at the same step. Each case here
// compares the archive with libzip reading the same file directly.

#include <gtest/gtest.h>
#include <zip.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/archive/archive.hpp"
#include "common/archive/zip_catalog.hpp"
#include "common/files/files.hpp"
#include "tests/archive/zip_bytes.hpp"
#include "tests/archive/zip_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::directoryRecords;
using testing_support::getLE;
using testing_support::putLE;
using testing_support::readFile;
using testing_support::writeFile;
using testing_support::ZipEntry;

constexpr std::size_t CHUNK = 64 * 1024;

// What reading a zip gives: the error of opening it, or per entry name (the first entry of a
// name) the bytes read and, after them, the error that stopped the reading.
struct Outcome {
    std::string openError;
    std::map<std::string, std::string> entries;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    out << "open error '" << outcome.openError << "'";
    for (const auto& [name, read] : outcome.entries) {
        const auto error = read.find("|error: ");
        out << "\n  " << name << ": " << (error == std::string::npos ? read.size() : error)
            << " bytes" << (error == std::string::npos ? "" : read.substr(error));
    }
    return out;
}

std::string libzipOpenError(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

Outcome throughLibzip(const fs::path& path) {
    Outcome outcome;
    int code = 0;
    zip_t* zip = zip_open(path.string().c_str(), ZIP_RDONLY, &code);
    if (zip == nullptr) {
        outcome.openError = libzipOpenError(code);
        return outcome;
    }
    std::vector<char> buffer(CHUNK);
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const std::string name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
        if (outcome.entries.contains(name)) continue;
        std::string& read = outcome.entries[name];
        zip_file_t* file = zip_fopen_index(zip, index, 0);
        if (file == nullptr) {
            read = std::string("|error: ") + zip_strerror(zip);
            continue;
        }
        for (;;) {
            const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
            if (n < 0) read += std::string("|error: ") + zip_file_strerror(file);
            if (n <= 0) break;
            read.append(buffer.data(), static_cast<std::size_t>(n));
        }
        zip_fclose(file);
    }
    zip_discard(zip);
    return outcome;
}

// The archive's reading of the entries libzip names.
Outcome throughArchive(const fs::path& path, const fs::path& tmp, const Outcome& names) {
    Outcome outcome;
    auto opened = archive::NewArchive(path.string(), tmp.string());
    if (!opened) {
        outcome.openError = opened.error().message();
        return outcome;
    }
    std::vector<char> buffer(CHUNK);
    for (const auto& [name, ignored] : names.entries) {
        std::string& read = outcome.entries[name];
        auto reader = (*opened)->GetFileReader(name);
        if (!reader) {
            read = "|error: " + reader.error().message();
            continue;
        }
        for (;;) {
            auto n = (*reader)->Read(buffer.data(), buffer.size());
            if (!n) read += "|error: " + n.error().message();
            if (!n || *n == 0) break;
            read.append(buffer.data(), *n);
        }
    }
    EXPECT_TRUE((*opened)->Close());
    return outcome;
}

core::Result<archive::ZipCatalog> catalogOf(const fs::path& path) {
    auto file = files::Open(path);
    if (!file) return std::unexpected(file.error());
    auto info = files::Stat(path);
    if (!info) return std::unexpected(info.error());
    return archive::ZipCatalog::Read(*file, static_cast<std::int64_t>(info->size));
}

// Bytes that deflate well and that are not all alike, so that a misplaced byte shows.
std::string text(std::size_t size, int seed) {
    std::string bytes;
    for (int i = 0; bytes.size() < size; ++i) bytes += std::to_string(i * seed) + " line\n";
    bytes.resize(size);
    return bytes;
}

// Bytes that deflate does not shrink.
std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

class ZipReading : public testing_support::TempDirTest {
protected:
    // Large entries take several reads, so that a fault shows in the middle of a stream too.
    std::vector<ZipEntry> entries() const {
        return {
            {"operations", "n:stored.bin\nn:deflated.txt\n", false, std::nullopt, ZIP_CM_DEFLATE},
            {"dir", "", true},
            {"dir/small", "tiny", false, 0100750u, ZIP_CM_DEFLATE},
            {"empty", "", false, std::nullopt, ZIP_CM_STORE},
            {"deflated.txt", text(300'000, 7919), false, std::nullopt, ZIP_CM_DEFLATE},
            {"stored.bin", noise(200'000), false, std::nullopt, ZIP_CM_STORE}};
    }

    std::string zipOf(const std::vector<ZipEntry>& list) {
        testing_support::writeZip(dir / "made.zip", list);
        return readFile(dir / "made.zip");
    }

    // The archive's outcome and libzip's for `bytes`, written as a zip.
    std::pair<Outcome, Outcome> bothOn(const std::string& bytes) {
        const fs::path path = dir / "patch.zip";
        writeFile(path, bytes);
        const Outcome libzip = throughLibzip(path);
        return {throughArchive(path, dir / "t1", libzip), libzip};
    }
};

// The record of the entry called `name` in the central directory of `zip`.
std::size_t recordOf(const std::string& zip, std::string_view name) {
    for (std::size_t at : directoryRecords(zip)) {
        if (std::string_view(zip).substr(at + 46, getLE(zip, at + 28, 2)) == name) return at;
    }
    throw std::runtime_error("no record for " + std::string(name));
}

// Where the entry's data begins, after its local header.
std::size_t dataOf(const std::string& zip, std::string_view name) {
    const auto header = static_cast<std::size_t>(getLE(zip, recordOf(zip, name) + 42, 4));
    return header + 30 + getLE(zip, header + 26, 2) + getLE(zip, header + 28, 2);
}

// The catalog describes every entry as libzip's directory does, for the zip as written and for
// the same zip behind a zip64 end record.
TEST_F(ZipReading, TheCatalogListsWhatLibzipLists) {
    const std::string written = zipOf(entries());
    for (const std::string& bytes : {written, testing_support::zip64Of(written)}) {
        writeFile(dir / "patch.zip", bytes);
        auto catalog = catalogOf(dir / "patch.zip");
        ASSERT_TRUE(catalog) << catalog.error().message();
        int code = 0;
        zip_t* zip = zip_open((dir / "patch.zip").string().c_str(), ZIP_RDONLY, &code);
        ASSERT_NE(zip, nullptr);
        ASSERT_EQ(catalog->size(), static_cast<std::size_t>(zip_get_num_entries(zip, 0)));
        for (std::size_t i = 0; i < catalog->size(); ++i) {
            const archive::ZipCatalog::Entry& entry = (*catalog)[i];
            zip_stat_t st;
            ASSERT_EQ(zip_stat_index(zip, i, 0, &st), 0);
            zip_uint8_t system = 0;
            zip_uint32_t attributes = 0;
            ASSERT_EQ(zip_file_get_external_attributes(zip, i, 0, &system, &attributes), 0);
            EXPECT_EQ(catalog->name(i), zip_get_name(zip, i, ZIP_FL_ENC_RAW));
            EXPECT_EQ(entry.size, static_cast<std::int64_t>(st.size)) << st.name;
            EXPECT_EQ(entry.compressedSize, static_cast<std::int64_t>(st.comp_size)) << st.name;
            EXPECT_EQ(entry.crc, st.crc) << st.name;
            EXPECT_EQ(entry.method, st.comp_method) << st.name;
            EXPECT_EQ(entry.system, system) << st.name;
            EXPECT_EQ(entry.externalAttributes, attributes) << st.name;
        }
        zip_discard(zip);
        const auto [ours, libzip] = bothOn(bytes);
        EXPECT_EQ(ours, libzip);
        EXPECT_EQ(ours.entries.at("deflated.txt"), text(300'000, 7919));
    }
}

// Damage inside the entries of a zip that the catalog takes: the archive reads it here, and every
// failure is libzip's, with libzip's text, after the bytes libzip gives before it.
TEST_F(ZipReading, FaultsInEntriesFailAsInLibzip) {
    const std::string zip = zipOf(entries());
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    const std::vector<Case> cases{
        {"undamaged", [](std::string&) {}},
        {"a stored byte changed",
         [&](std::string& z) { z[dataOf(z, "stored.bin") + 150'000] ^= 1; }},
        {"a deflated byte changed at the start",
         [&](std::string& z) { z[dataOf(z, "deflated.txt") + 2'000] ^= 0x55; }},
        {"a deflated byte changed after several reads",
         [&](std::string& z) {
             const auto compressed = getLE(z, recordOf(z, "deflated.txt") + 20, 4);
             z[dataOf(z, "deflated.txt") + compressed * 3 / 4] ^= 0x55;
         }},
        {"deflated data cut short",
         [&](std::string& z) {
             const std::size_t record = recordOf(z, "deflated.txt");
             putLE(z, record + 20, getLE(z, record + 20, 4) / 2, 4);
         }},
        {"a size larger than the data",
         [&](std::string& z) { putLE(z, recordOf(z, "stored.bin") + 24, 200'001, 4); }},
        {"a wrong CRC", [&](std::string& z) { putLE(z, recordOf(z, "deflated.txt") + 16, 7, 4); }},
        {"a local header whose lengths lead past the end",
         [&](std::string& z) {
             const auto header =
                 static_cast<std::size_t>(getLE(z, recordOf(z, "stored.bin") + 42, 4));
             putLE(z, header + 28, 0xffff, 2);
         }},
        {"a local header without its signature",
         [&](std::string& z) {
             z[static_cast<std::size_t>(getLE(z, recordOf(z, "dir/small") + 42, 4))] = 'Z';
         }},
        {"no compressed bytes but a size",
         [&](std::string& z) {
             const std::size_t record = recordOf(z, "dir/small");
             putLE(z, record + 20, 0, 4);
         }},
    };
    for (const Case& c : cases) {
        std::string damaged = zip;
        c.damage(damaged);
        writeFile(dir / "patch.zip", damaged);
        auto catalog = catalogOf(dir / "patch.zip");
        ASSERT_TRUE(catalog) << c.name << ": " << catalog.error().message();
        const auto [ours, libzip] = bothOn(damaged);
        EXPECT_EQ(ours, libzip) << c.name;
    }
}

// libzip opens the zip by its path only when an entry needs it; a zip put in the place meanwhile
// is not taken for the one the catalog describes.
TEST_F(ZipReading, AZipReplacedBeforeLibzipOpensItIsNotMistakenForTheOriginal) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows does not replace a file that is open";
#endif
    std::string zip = zipOf(entries());
    putLE(zip, recordOf(zip, "stored.bin") + 16, 7, 4);
    writeFile(dir / "patch.zip", zip);
    auto opened = archive::NewArchive((dir / "patch.zip").string(), (dir / "t1").string());
    ASSERT_TRUE(opened) << opened.error().message();
    auto reader = (*opened)->GetFileReader("stored.bin");
    ASSERT_TRUE(reader) << reader.error().message();

    writeFile(dir / "other.zip", zipOf({{"other", "content"}}));
    fs::rename(dir / "other.zip", dir / "patch.zip");
    auto content = archive::ReadAll(**reader);
    ASSERT_FALSE(content);
    EXPECT_NE(content.error().message().find("changed while it was open"), std::string::npos)
        << content.error().message();
    EXPECT_TRUE((*opened)->Close());
}

// A zip the catalog does not take is read by libzip alone, which opens it, reads it or fails at
// it as before.
TEST_F(ZipReading, ZipsTheCatalogDoesNotTakeAreLibzips) {
    const std::string zip = zipOf(entries());
    const std::size_t end = zip.size() - 22;
    struct Case {
        const char* name;
        std::function<std::string()> make;
        const char* refusal;  // why the catalog leaves the zip to libzip
    };
    std::vector<Case> cases{
        {"an entry marked encrypted",
         [&] {
             std::string z = zip;
             const std::size_t record = recordOf(z, "dir/small");
             putLE(z, record + 8, getLE(z, record + 8, 2) | 1, 2);
             return z;
         },
         "is encrypted"},
        {"an entry on another disk",
         [&] {
             std::string z = zip;
             putLE(z, recordOf(z, "empty") + 34, 1, 2);
             return z;
         },
         "lies on another disk"},
        {"a name with a NUL byte",
         [&] {
             std::string z = zip;
             z[recordOf(z, "dir/small") + 46 + 3] = '\0';
             return z;
         },
         "NUL byte"},
        {"a name flagged UTF-8 that is not",
         [&] {
             std::string z = zip;
             const std::size_t record = recordOf(z, "empty");
             putLE(z, record + 8, getLE(z, record + 8, 2) | 0x800, 2);
             z[record + 46] = '\xff';
             return z;
         },
         "flagged UTF-8"},
        {"an extra field longer than its record",
         [&] {
             std::string z = zip;
             const std::size_t record = recordOf(z, "empty");
             // The record's last 4 bytes of name become an extra field that claims 9 bytes.
             putLE(z, record + 28, 1, 2);
             putLE(z, record + 30, 4, 2);
             putLE(z, record + 47, 0xcafe, 2);
             putLE(z, record + 49, 9, 2);
             return z;
         },
         "do not parse exactly"},
        {"a record more than the end record counts",
         [&] {
             std::string z = zip;
             putLE(z, end + 8, getLE(z, end + 8, 2) - 1, 2);
             putLE(z, end + 10, getLE(z, end + 10, 2) - 1, 2);
             return z;
         },
         "holds more than its"},
        {"an end record signature in the comment",
         [&] {
             std::string z = zip;
             const std::string comment = "see PK\x05\x06 here";
             putLE(z, end + 20, comment.size(), 2);
             return z + comment;
         },
         "more than once"},
        {"an empty file", [] { return std::string(); }, "too short"},
        {"no zip at all", [] { return std::string("not a zip at all, not even close to one"); },
         "no zip end record"},
    };
    // Only a libzip built with bzip2 (not the Windows build's) can write such an entry.
    if (zip_compression_method_supported(ZIP_CM_BZIP2, 1) != 0) {
        cases.push_back({"an entry compressed with bzip2",
                         [&] {
                             auto list = entries();
                             list.emplace_back("bz", text(5'000, 3), false, std::nullopt,
                                               ZIP_CM_BZIP2);
                             return zipOf(list);
                         },
                         "compression method 12"});
    }
    for (const Case& c : cases) {
        const std::string bytes = c.make();
        writeFile(dir / "patch.zip", bytes);
        auto catalog = catalogOf(dir / "patch.zip");
        ASSERT_FALSE(catalog) << c.name;
        EXPECT_NE(catalog.error().message().find(c.refusal), std::string::npos)
            << c.name << ": " << catalog.error().message();
        const auto [ours, libzip] = bothOn(bytes);
        EXPECT_EQ(ours, libzip) << c.name;
    }
}

}  // namespace
