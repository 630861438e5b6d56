#include "common/archive/zip_catalog.hpp"

#include <algorithm>

#include "common/archive/zip_directory.hpp"

namespace archive {

namespace {

constexpr std::string_view END_SIGNATURE = "PK\x05\x06";
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;
constexpr std::uint16_t ENCRYPTED = 0x0001;   // general purpose bit 0
constexpr std::uint16_t UTF8_TEXTS = 0x0800;  // general purpose bit 11

std::uint16_t u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

core::Result<std::string> readExactly(files::File& file, std::int64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    auto n = file.readAt(offset, bytes.data(), size);
    if (!n) return std::unexpected(n.error());
    if (*n != size) return core::fail("zip file ends before byte {}", offset + std::int64_t(size));
    return bytes;
}

// How often the end record's signature occurs. libzip weighs every place it occurs as a possible
// end record, so a second one could make it choose another directory than this reader does.
std::size_t endSignatures(std::string_view tail) {
    std::size_t count = 0;
    for (auto at = tail.find(END_SIGNATURE); at != std::string_view::npos;
         at = tail.find(END_SIGNATURE, at + 1)) {
        ++count;
    }
    return count;
}

// A text flagged as UTF-8 must read as UTF-8, by libzip's rule: printable ASCII, tab, CR and LF,
// or a lead byte followed by its continuation bytes.
bool readsAsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
        std::size_t more = 0;
        if ((c & 0xe0) == 0xc0) {
            more = 1;
        } else if ((c & 0xf0) == 0xe0) {
            more = 2;
        } else if ((c & 0xf8) == 0xf0) {
            more = 3;
        } else {
            return false;
        }
        if (i + more >= text.size()) return false;
        for (std::size_t j = 1; j <= more; ++j) {
            if ((static_cast<unsigned char>(text[i + j]) & 0xc0) != 0x80) return false;
        }
        i += more;
    }
    return true;
}

// The extra fields are a whole chain of (id, length, data) blocks, and the zip64 block, where
// the record keeps fields there, holds exactly those.
bool extraFieldsExact(std::string_view extra, int zip64Fields) {
    bool zip64Seen = false;
    std::size_t at = 0;
    while (at < extra.size()) {
        if (extra.size() - at < 4) return false;
        const std::uint16_t id = u16(extra, at);
        const std::size_t length = u16(extra, at + 2);
        if (extra.size() - at - 4 < length) return false;
        if (id == ZIP64_EXTRA && !zip64Seen) {
            zip64Seen = true;
            if (zip64Fields > 0 && length != 8 * static_cast<std::size_t>(zip64Fields)) {
                return false;
            }
        }
        at += 4 + length;
    }
    return true;
}

// Why this reader leaves the record to libzip, or nothing when it takes it.
core::Status takenHere(const ZipRecord& record, std::int64_t index) {
    if (record.method != ZipCatalog::STORED && record.method != ZipCatalog::DEFLATED) {
        return core::fail("zip entry {} uses compression method {}", index, record.method);
    }
    if ((record.flags & ENCRYPTED) != 0) return core::fail("zip entry {} is encrypted", index);
    if (record.diskStart != 0) return core::fail("zip entry {} lies on another disk", index);
    if (record.name.empty() || record.name.find('\0') != std::string_view::npos) {
        return core::fail("zip entry {} has an empty name or one with a NUL byte", index);
    }
    if ((record.flags & UTF8_TEXTS) != 0 &&
        (!readsAsUtf8(record.name) || !readsAsUtf8(record.comment))) {
        return core::fail("zip entry {} is flagged UTF-8 but is not", index);
    }
    if (!extraFieldsExact(record.extra, record.zip64Fields)) {
        return core::fail("zip entry {} has extra fields that do not parse exactly", index);
    }
    return {};
}

}  // namespace

core::Result<ZipCatalog> ZipCatalog::Read(files::File& file, std::int64_t fileSize) {
    const std::int64_t tailLength = std::min(fileSize, ZIP_TAIL_BYTES);
    const std::int64_t tailOffset = fileSize - tailLength;
    auto tail = readExactly(file, tailOffset, static_cast<std::size_t>(tailLength));
    if (!tail) return std::unexpected(tail.error());
    if (endSignatures(*tail) > 1)
        return core::fail("zip end record signature found more than once");
    auto place = FindZipDirectory(*tail, tailOffset, fileSize);
    if (!place) return std::unexpected(place.error());

    std::string directory;
    if (place->offset >= tailOffset) {
        directory = tail->substr(static_cast<std::size_t>(place->offset - tailOffset),
                                 static_cast<std::size_t>(place->size));
    } else {
        auto read = readExactly(file, place->offset, static_cast<std::size_t>(place->size));
        if (!read) return std::unexpected(read.error());
        directory = std::move(*read);
    }
    tail->clear();
    tail->shrink_to_fit();

    ZipCatalog catalog;
    const auto count = static_cast<std::size_t>(place->entries);
    catalog.entries_.reserve(count);
    // Names, extra fields and comments are what the directory holds beyond its fixed parts.
    catalog.names_.reserve(directory.size() - count * 46);
    std::size_t at = 0;
    for (std::int64_t i = 0; i < place->entries; ++i) {
        auto record = ReadZipRecord(directory, at, i, *place);
        if (!record) return std::unexpected(record.error());
        if (auto taken = takenHere(*record, i); !taken) return std::unexpected(taken.error());
        catalog.entries_.push_back({.localHeaderOffset = record->localHeaderOffset,
                                    .compressedSize = record->compressedSize,
                                    .size = record->size,
                                    .nameOffset = static_cast<std::uint32_t>(catalog.names_.size()),
                                    .crc = record->crc,
                                    .externalAttributes = record->externalAttributes,
                                    .nameLength = static_cast<std::uint16_t>(record->name.size()),
                                    .method = record->method,
                                    .system = static_cast<std::uint8_t>(record->madeBy >> 8)});
        catalog.names_.append(record->name);
        at = record->end;
    }
    if (at != directory.size()) {
        return core::fail("zip central directory holds more than its {} entries", place->entries);
    }
    catalog.names_.shrink_to_fit();
    return catalog;
}

}  // namespace archive
