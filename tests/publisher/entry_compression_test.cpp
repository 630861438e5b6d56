// How zip patch entries are compressed: the smallest of the deflate streams tried or the bytes
// stored, measured once and written exactly so, and a kept stream that changes before the archive
// is written refused instead of written with headers that no longer match.

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "publisher/archive_writer.hpp"
#include "publisher/deflated_entry_source.hpp"
#include "publisher/entry_compression.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::writeFile;

// A raw deflate stream's size at level 9 with the given memory level, by zlib directly.
std::uint64_t rawDeflateSize(const std::string& bytes, int memoryLevel) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, memoryLevel, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    const std::uint64_t size = stream.total_out;
    deflateEnd(&stream);
    return size;
}

// Bytes that repeat with small changes far apart, as a delta's copies and adds do: the memory
// level changes how far back deflate's matches reach, so the two streams differ in size.
std::string nearRepeats(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    const std::string block = randomBytes(20000, seed + 1);
    std::string s;
    while (s.size() < size) {
        std::string copy = block;
        for (int i = 0; i < 40; ++i) copy[rng() % copy.size()] = static_cast<char>(rng());
        s += copy;
    }
    s.resize(size);
    return s;
}

// Random hexadecimal digits: deflate halves them, so a few MB make a stream of more than 1 MiB.
std::string hexDigits(std::size_t size, unsigned seed) {
    std::string s = randomBytes(size, seed);
    for (auto& c : s) c = "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
    return s;
}

struct Content {
    const char* name;
    std::string bytes;
};

std::vector<Content> contents() {
    std::string words;
    for (int i = 0; words.size() < 200000; ++i) words += "entry " + std::to_string(i % 97) + " ";
    return {
        {"empty", ""},
        {"one byte", "x"},
        {"random (stored)", randomBytes(100000, 7)},
        {"words", words},
        {"near repeats", nearRepeats(600000, 11)},
        {"larger than a read block", nearRepeats(1500000, 13)},
    };
}

TEST(EntryCompressionTest, ChoosesTheSmallestOfTheStreamsOrStores) {
    for (const auto& c : contents()) {
        auto chosen = publisher::ChooseCompression(std::string_view(c.bytes));
        ASSERT_TRUE(chosen) << c.name;
        EXPECT_EQ(chosen->size, c.bytes.size()) << c.name;
        EXPECT_EQ(chosen->crc, crc32(0, reinterpret_cast<const Bytef*>(c.bytes.data()),
                                     static_cast<uInt>(c.bytes.size())))
            << c.name;
        const std::uint64_t best =
            std::min({static_cast<std::uint64_t>(c.bytes.size()), rawDeflateSize(c.bytes, 8),
                      rawDeflateSize(c.bytes, 9)});
        EXPECT_EQ(chosen->entrySize(), best) << c.name;
        EXPECT_EQ(chosen->memoryLevel.has_value(), best < c.bytes.size()) << c.name;
    }
}

// Each entry of a written zip: its method, its bytes in the archive, and its content.
struct Entry {
    zip_uint16_t method = 0;
    zip_uint64_t compressedSize = 0;
    std::string content;
};

std::map<std::string, Entry> readZip(const fs::path& path) {
    std::map<std::string, Entry> entries;
    int code = 0;
    zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    EXPECT_NE(archive, nullptr) << path << " " << code;
    if (archive == nullptr) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        EXPECT_EQ(zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st), 0);
        Entry& entry = entries[st.name];
        entry.method = st.comp_method;
        entry.compressedSize = st.comp_size;
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        EXPECT_NE(file, nullptr) << st.name;
        if (file == nullptr) continue;
        entry.content.resize(st.size);
        // The reader checks the CRC at the end of the entry.
        EXPECT_EQ(zip_fread(file, entry.content.data(), st.size), static_cast<zip_int64_t>(st.size))
            << st.name;
        char more = 0;
        EXPECT_EQ(zip_fread(file, &more, 1), 0) << st.name << ": " << zip_file_strerror(file);
        zip_fclose(file);
    }
    zip_discard(archive);
    return entries;
}

class ZipEntryTest : public testing_support::TempDirTest {};

TEST_F(ZipEntryTest, EveryEntryTakesExactlyWhatWasMeasuredAndReadsBack) {
    publisher::PatchPlan plan;
    const fs::path version = dir / "version";
    for (const auto& c : contents()) {
        writeFile(version / c.name, c.bytes);
        plan.payloads.push_back({.entryName = c.name,
                                 .kind = publisher::PayloadKind::NewFile,
                                 .path = c.name,
                                 .text = {}});
    }
    const std::string linkText = std::string(300, 'a') + "/target";
    plan.payloads.push_back({.entryName = "a link",
                             .kind = publisher::PayloadKind::LinkText,
                             .path = {},
                             .text = linkText});
    const fs::path zip = dir / "patch.zip";
    auto written = publisher::WriteArchive(plan, version, publisher::PatchForm::Zip, zip, 2);
    ASSERT_TRUE(written) << written.error().message();

    auto entries = readZip(zip);
    for (const auto& c : contents()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(entries.contains(c.name));
        const Entry& entry = entries[c.name];
        EXPECT_EQ(entry.content, c.bytes);
        auto cost = publisher::ZipEntrySize(version / c.name);
        ASSERT_TRUE(cost);
        EXPECT_EQ(entry.compressedSize, *cost);
        auto chosen = publisher::ChooseCompression(std::string_view(c.bytes));
        ASSERT_TRUE(chosen);
        EXPECT_EQ(entry.method, chosen->memoryLevel ? ZIP_CM_DEFLATE : ZIP_CM_STORE);
    }
    EXPECT_EQ(entries["a link"].content, linkText);
    EXPECT_EQ(entries["a link"].method, ZIP_CM_DEFLATE);
    // The streams waited beside the archive only until it was written.
    std::vector<std::string> beside;
    for (const auto& file : fs::directory_iterator(dir.path())) {
        beside.push_back(file.path().filename().string());
    }
    std::ranges::sort(beside);
    EXPECT_EQ(beside, (std::vector<std::string>{"patch.zip", "version"}));
}

// Inflates `size` bytes of a raw deflate stream at `offset` of `file`.
std::string inflateAt(const fs::path& file, std::uint64_t offset, std::uint64_t size) {
    const std::string all = readFile(file);
    EXPECT_LE(offset + size, all.size()) << file;
    if (offset + size > all.size()) return {};
    std::string stream = all.substr(offset, size);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out(1 << 22, '\0');
    z.next_in = reinterpret_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

TEST_F(ZipEntryTest, TheSpoolKeepsOnlyTheChosenStreams) {
    publisher::StreamSpool spool(dir.path());
    struct Case {
        const char* name;
        std::string bytes;
        bool kept;
    };
    // Small streams share one file; one over the spool's limit for small ones gets its own.
    const Case cases[] = {
        {"small", std::string(50000, 'k'), true},
        {"stored", randomBytes(5000, 5), false},
        {"another small", std::string(60000, 'j'), true},
        {"large", hexDigits(4000000, 17), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = publisher::ChooseCompression(std::string_view(c.bytes), &spool);
        ASSERT_TRUE(chosen) << chosen.error().message();
        ASSERT_EQ(chosen->stream.has_value(), c.kept);
        if (!c.kept) continue;
        EXPECT_EQ(
            inflateAt(chosen->stream->file, chosen->stream->offset, chosen->deflatedSize).size(),
            c.bytes.size());
    }
    std::vector<std::string> files;
    for (const auto& file : fs::directory_iterator(dir.path())) {
        files.push_back(file.path().filename().string());
    }
    // The losing candidate of the large one, which outgrew memory too, is gone.
    std::ranges::sort(files);
    ASSERT_EQ(files.size(), 2u) << testing::PrintToString(files);
    EXPECT_TRUE(files[0].starts_with("large")) << files[0];
    EXPECT_EQ(files[1], "small");
}

TEST_F(ZipEntryTest, AStreamCutShortSinceItWasKeptFailsTheArchive) {
    publisher::StreamSpool spool(dir / "spool");
    fs::create_directories(dir / "spool");
    const std::string bytes(50000, 'm');
    auto compression = publisher::ChooseCompression(std::string_view(bytes), &spool);
    ASSERT_TRUE(compression && compression->stream);
    const fs::path path = dir / "cut.zip";
    int code = 0;
    zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(archive, nullptr);
    zip_source_t* stream = zip_source_file(archive, compression->stream->file.string().c_str(),
                                           compression->stream->offset,
                                           static_cast<zip_int64_t>(compression->deflatedSize));
    ASSERT_NE(stream, nullptr);
    publisher::DeflatedEntrySource entry(zip_source_buffer(archive, bytes.data(), bytes.size(), 0),
                                         stream, *compression, "file");
    zip_source_t* source = entry.source(archive);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(archive, "file", source, 0), 0);
    // Cut after the entry was added, as a spool file lost at the end of a long run would be.
    fs::resize_file(compression->stream->file, fs::file_size(compression->stream->file) - 1);
    EXPECT_NE(zip_close(archive), 0);
    EXPECT_EQ(entry.failure(), "the deflated file changed while the patch was written");
    zip_discard(archive);
}

}  // namespace
